/*
 * Moves the calling thread onto SCHED_FIFO at a priority, and reports whether the system allowed
 * it.
 */
#include "RealTimeScheduling.h"

#include <pthread.h>
#include <sched.h>

namespace sim {

bool useRealTimeScheduling(int priority)
{
    sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0; // EPERM: stays ordinary
}

} // namespace sim
