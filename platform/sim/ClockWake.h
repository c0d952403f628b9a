// The real-time clock thread's sleep: until a deadline, or until another
// thread cuts it short. A sleep that runs to its deadline costs one system
// call; a condition variable costs a second one, to release its mutex, on
// every transfer the clock fires.
#pragma once

#include <cstdint>

namespace sim {

class ClockWake {
public:
    static constexpr uint64_t kForever = UINT64_MAX;

    ClockWake();
    ~ClockWake();
    ClockWake(const ClockWake&) = delete;
    ClockWake& operator=(const ClockWake&) = delete;

    // Sleeps until the monotonic clock reaches `deadlineNs` (kForever: until
    // woken). A wake given before the sleep began ends it at once.
    void sleepUntil(uint64_t deadlineNs);
    void wake();

private:
    int mFd = -1;
};

// The monotonic clock in nanoseconds.
uint64_t monotonicNanoseconds();

} // namespace sim
