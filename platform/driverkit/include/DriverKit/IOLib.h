// Delays, allocation, the mach clock, the page size and small helpers of the
// driver framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <DriverKit/IOReturn.h>

typedef uint32_t IOOptionBits;

// Page size of the memory that buffer descriptors hand out. A variable, as on
// the platform, where it differs between machines (4 KiB or 16 KiB); the
// stand-in takes it from the environment (see <DriverKitStandIn/PageSize.h>).
extern const uint64_t& IOVMPageSize;

// The mach absolute clock, served by the platform's one clock (sim::Time):
// real monotonic time when the system runs, simulated time in tests.
struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

// Ticks of the clock; nanoseconds = ticks * numer / denom.
uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// Busy-waits `microseconds` on the platform clock (simulated time just moves on).
void IODelay(uint64_t microseconds);
// Sleeps `milliseconds` on the platform clock (simulated time just moves on).
void IOSleep(uint64_t milliseconds);

void* IOMalloc(size_t length);
void* IOMallocZero(size_t length);
void IOFree(void* address, size_t length);

namespace driverkit::detail {
// count elements of `size` bytes, null when the product overflows or memory runs out.
void* allocateArray(size_t size, size_t count, bool zero);
}

// Arrays of plain records: no constructors or destructors run.
#define IONew(type, count) (static_cast<type*>(::driverkit::detail::allocateArray(sizeof(type), (count), false)))
#define IONewZero(type, count) (static_cast<type*>(::driverkit::detail::allocateArray(sizeof(type), (count), true)))
#define IODelete(ptr, type, count) (IOFree((ptr), sizeof(type) * (count)))
#define IOSafeDeleteNULL(ptr, type, count) \
    do {                                   \
        if (ptr) {                         \
            IODelete((ptr), type, (count)); \
            (ptr) = nullptr;               \
        }                                  \
    } while (0)

#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
// Copies at most size - 1 bytes and always terminates; returns strlen(src).
inline size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t length = std::strlen(src);
    if (size > 0) {
        size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}
#endif
