// The one clock of the platform stand-in, with its event scheduler.
//
// Time is counted in mach ticks; nanoseconds = ticks * numer / denom.
// Two modes:
//  - real time (the default, used when the system runs): ticks follow the
//    monotonic clock and a background thread fires events at their deadlines;
//  - simulated (tests): time stands still until the test advances it. Advancing
//    fires every due event in deadline order and, after each one, waits until
//    every dispatch queue has gone idle, so tests never sleep and see a
//    deterministic order.
//
// Timer sources, IODelay and the virtual card all take their time from here.
// The real-time thread runs on SCHED_FIFO where the system allows it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ClockWake.h"

namespace sim {

class Time {
public:
    using EventId = uint64_t;
    using Event = std::function<void()>;

    static Time& instance();

    // Switches to simulated time starting at `startTicks` with the given timebase.
    // Drops every pending event. Call before anything schedules work (test set-up).
    void useSimulated(uint32_t numer = 1, uint32_t denom = 1, uint64_t startTicks = 1'000'000'000);
    // Switches (back) to real monotonic time with a 1/1 timebase.
    void useRealTime();
    bool isSimulated() const;

    uint64_t now() const;                 // mach ticks
    uint32_t numer() const;
    uint32_t denom() const;
    uint64_t ticksFromNanoseconds(uint64_t ns) const;
    uint64_t nanosecondsFromTicks(uint64_t ticks) const;

    // Runs `event` at `deadlineTicks` (at once on the next advance when it is already due).
    EventId scheduleAt(uint64_t deadlineTicks, Event event);
    // Forgets a pending event; harmless when it already ran.
    void cancel(EventId id);

    // IODelay: simulated time moves on by the delay without firing events;
    // real time sleeps.
    void delayMicroseconds(uint64_t us);

    // Simulated only: move time forward, firing due events in order.
    void advanceTicks(uint64_t ticks);
    void advanceNanoseconds(uint64_t ns) { advanceTicks(ticksFromNanoseconds(ns)); }
    void advanceTo(uint64_t ticks);

    // Dispatch queues report their outstanding work so that advancing can wait
    // for quiescence. begin/end pair up per enqueued work item.
    void workBegan();
    void workEnded();
    void waitIdle();
    // Work items enqueued so far on every queue: tests compare it before and
    // after a call to count the dispatches the call made.
    uint64_t workItemsBegun();

private:
    Time();
    ~Time();
    void realTimeLoop();
    // Cuts the real-time thread's sleep short when it sleeps past `deadline`
    // (0: whatever it sleeps for). Called with mMutex held.
    void wakeLoopLocked(uint64_t deadline);
    bool popDue(uint64_t limit, Event& out, uint64_t& deadline);

    // Guards the events and every change of mode and time. Reading the time
    // and the timebase takes no lock: register accesses and time stamps on
    // every card's path read them all the time.
    mutable std::mutex mMutex;
    ClockWake mLoopWake;
    uint64_t mLoopSleepsUntil = 0; // 0: the real-time thread is awake
    std::atomic<bool> mSimulated { false };
    std::atomic<uint32_t> mNumer { 1 }, mDenom { 1 };
    std::atomic<uint64_t> mSimNow { 0 };
    EventId mNextId = 1;
    // (deadline, id) -> event: ids break ties in scheduling order.
    std::map<std::pair<uint64_t, EventId>, Event> mEvents;

    std::mutex mWorkMutex;
    std::condition_variable mWorkIdle;
    uint64_t mOutstandingWork = 0;
    uint64_t mWorkItemsBegun = 0;

    bool mStopping = false;
    std::thread mRealTimeThread;
};

} // namespace sim
