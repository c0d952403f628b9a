#include "ClockWake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace sim {

uint64_t monotonicNanoseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

void ClockWake::sleepUntil(uint64_t deadlineNs)
{
    // A wake given before now ends the sleep at once.
    if (mWoken.exchange(0, std::memory_order_acquire) != 0)
        return;
    timespec deadline {};
    const timespec* limit = nullptr;
    if (deadlineNs != kForever) {
        deadline.tv_sec = time_t(deadlineNs / 1'000'000'000ull);
        deadline.tv_nsec = long(deadlineNs % 1'000'000'000ull);
        limit = &deadline;
    }
    // Sleeps while no wake has come, until the absolute deadline on the
    // monotonic clock; a wake between the check and the sleep makes the
    // futex return at once (its word is no longer 0).
    syscall(SYS_futex, &mWoken, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
    mWoken.store(0, std::memory_order_release);
}

void ClockWake::wake()
{
    if (mWoken.exchange(1, std::memory_order_release) == 0)
        syscall(SYS_futex, &mWoken, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

} // namespace sim
