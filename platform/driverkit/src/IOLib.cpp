/*
 * Maps the DriverKit delay, sleep and allocation calls onto the simulated clock and the C heap.
 */
#include <DriverKit/IOLib.h>

#include <cstdlib>

#include "SimTime.h"

void IODelay(uint64_t microseconds)
{
    sim::Time::instance().delayMicroseconds(microseconds);
}

void IOSleep(uint64_t milliseconds)
{
    sim::Time::instance().delayMicroseconds(milliseconds * 1000);
}

void* IOMalloc(size_t length)
{
    // A zero length becomes 1 byte, so a successful call always returns a real, freeable pointer.
    return std::malloc(length ? length : 1);
}

void* IOMallocZero(size_t length)
{
    return std::calloc(1, length ? length : 1);
}

void IOFree(void* address, size_t)
{
    std::free(address);
}

namespace driverkit::detail {

void* allocateArray(size_t size, size_t count, bool zero)
{
    // Refuses products that overflow size_t; for example, size 16 fails for any count above
    // SIZE_MAX / 16. A zero size skips the check and allocates 1 byte.
    if (size && count > SIZE_MAX / size)
        return nullptr;
    return zero ? IOMallocZero(size * count) : IOMalloc(size * count);
}

} // namespace driverkit::detail
