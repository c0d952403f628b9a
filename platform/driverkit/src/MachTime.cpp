// The mach clock is the platform's one clock.
#include <DriverKit/IOLib.h>

#include "SimTime.h"

uint64_t mach_absolute_time(void)
{
    return sim::Time::instance().now();
}

kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
    if (!info)
        return 4; // KERN_INVALID_ARGUMENT
    auto& time = sim::Time::instance();
    info->numer = time.numer();
    info->denom = time.denom();
    return 0;
}
