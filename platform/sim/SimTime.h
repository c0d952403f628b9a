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
//
// A repeating event (a card's transfers) stays where it is between its runs:
// it is taken out of the schedule to run and put back at the deadline it
// returns, with nothing copied or allocated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ClockWake.h"

namespace sim {

class Time {
public:
    using EventId = uint64_t;
    using Event = std::function<void()>;
    // Returns the deadline of its next run, or nothing when it is done.
    using RepeatingEvent = std::function<std::optional<uint64_t>()>;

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
    // Runs `event` at `deadlineTicks`, then at each deadline it returns, under
    // the same id; between runs it is ordered as if scheduled anew.
    EventId scheduleRepeating(uint64_t deadlineTicks, RepeatingEvent event);
    // Forgets a pending event; harmless when it already ran. A repeating
    // event cancelled while it runs does not run again.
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
    struct Scheduled {
        EventId id;
        Event once;                // one of the two
        RepeatingEvent repeating;
    };
    // An event taken out of the schedule while it runs, on the runner's stack.
    struct Running {
        EventId id;
        bool cancelled;
        Running* next;
    };

    EventId insertLocked(uint64_t deadline, Scheduled event);
    // Cuts the real-time thread's sleep short when it sleeps past `deadline`
    // (0: whatever it sleeps for). Called with mMutex held.
    void wakeLoopLocked(uint64_t deadline);
    // Drops every event, the running ones' next runs included. mMutex held.
    void dropEventsLocked();
    // Runs the first event when it is due by `limit`, with mMutex released
    // meanwhile (held through `lock` before and after), and puts a repeating
    // event back at its next deadline. False when none is due. In simulated
    // time the clock stands at the event's deadline while it runs.
    bool fireDue(std::unique_lock<std::mutex>& lock, uint64_t limit);

    // Guards the events and every change of mode and time. Reading the time
    // and the timebase takes no lock: register accesses and time stamps on
    // every card's path read them all the time.
    mutable std::mutex mMutex;
    ClockWake mLoopWake;
    uint64_t mLoopSleepsUntil = 0; // 0: the real-time thread is awake
    std::atomic<bool> mSimulated { false };
    std::atomic<uint32_t> mNumer { 1 }, mDenom { 1 };
    std::atomic<uint64_t> mSimNow { 0 };
    // Ids and order numbers come from one count: an event's order number is
    // its id, and a new one each time a repeating event goes back.
    uint64_t mNextId = 1;
    // (deadline, order) -> event: the order breaks ties in scheduling order.
    std::map<std::pair<uint64_t, uint64_t>, Scheduled> mEvents;
    Running* mRunning = nullptr;

    std::mutex mWorkMutex;
    std::condition_variable mWorkIdle;
    uint64_t mOutstandingWork = 0;
    uint64_t mWorkItemsBegun = 0;

    bool mStopping = false;
    std::thread mRealTimeThread;
};

} // namespace sim
