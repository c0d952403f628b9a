// The real-time clock thread's sleep: until a deadline, or until another
// thread cuts it short. A sleep that runs to its deadline costs one system
// call on a futex with an absolute deadline; a condition variable costs a
// second one, to release its mutex, and a poll on a descriptor sets up a
// wait queue on every transfer the clock fires.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

class ClockWake {
public:
    static constexpr uint64_t kForever = UINT64_MAX;

    ClockWake() = default;
    ClockWake(const ClockWake&) = delete;
    ClockWake& operator=(const ClockWake&) = delete;

    // Sleeps until the monotonic clock reaches `deadlineNs` (kForever: until
    // woken). A wake given before the sleep began ends it at once.
    void sleepUntil(uint64_t deadlineNs);
    void wake();

private:
    std::atomic<uint32_t> mWoken { 0 }; // 1 once woken, until the sleep that takes it
};

// The monotonic clock in nanoseconds.
uint64_t monotonicNanoseconds();

} // namespace sim
