// The stream's clock constants on the mach clock: ticks in one second and in
// one transfer of `framesPerTransfer` frames at `rate`.
#pragma once

#include <cstdint>
#include <DriverKit/IOLib.h>

inline void VQXComputeClockConstants(uint64_t rate, uint32_t framesPerTransfer,
                                     uint64_t* ticksPerSecond, uint64_t* transferPeriod)
{
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    if (timebase.numer == 0 || rate == 0) {
        return;
    }
    // Evaluated left to right in double precision, truncated toward zero.
    const double numer = timebase.numer, denom = timebase.denom;
    *ticksPerSecond = static_cast<uint64_t>(1e9 * denom / numer);
    *transferPeriod = static_cast<uint64_t>(static_cast<double>(framesPerTransfer) / static_cast<double>(rate)
                                            * 1e9 * denom / numer);
}
