// The mach absolute clock, served by the platform's one clock (sim::Time):
// real monotonic time when the system runs, simulated time in tests.
#pragma once

#include <cstdint>

typedef int kern_return_t;

struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

// Ticks of the clock; nanoseconds = ticks * numer / denom.
uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
