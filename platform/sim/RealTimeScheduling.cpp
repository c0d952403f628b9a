#include "RealTimeScheduling.h"

#include <pthread.h>
#include <sched.h>

namespace sim {

void useRealTimeScheduling(int priority)
{
    sched_param param {};
    param.sched_priority = priority;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // EPERM: stays ordinary
}

} // namespace sim
