/*
 * A process-wide clock that follows the monotonic clock or stands still until advanced, with
 * events keyed by (deadline, order). The real-time loop and advanceTo both fire events through
 * fireDue, which runs each one with the mutex released and lists it in mRunning, so cancel and
 * mode changes can stop its next run.
 */
#include "SimTime.h"

#include "RealTimeScheduling.h"

namespace sim {

Time& Time::instance()
{
    static Time time;
    return time;
}

Time::Time()
{
    mRealTimeThread = std::thread([this] { realTimeLoop(); });
}

Time::~Time()
{
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        dropEventsLocked();
        // Deadline 0 wakes the loop from any sleep, so it sees mStopping.
        wakeLoopLocked(0);
    }
    if (mRealTimeThread.joinable())
        mRealTimeThread.join();
}

void Time::useSimulated(uint32_t numer, uint32_t denom, uint64_t startTicks)
{
    std::lock_guard lock(mMutex);
    mSimulated = true;
    // A zero numerator or denominator becomes 1, so tick conversions never divide by zero.
    mNumer = numer ? numer : 1;
    mDenom = denom ? denom : 1;
    mSimNow = startTicks;
    dropEventsLocked();
    wakeLoopLocked(0);
}

void Time::useRealTime()
{
    std::lock_guard lock(mMutex);
    mSimulated = false;
    mNumer = 1;
    mDenom = 1;
    dropEventsLocked();
    wakeLoopLocked(0);
}

bool Time::isSimulated() const
{
    return mSimulated.load(std::memory_order_acquire);
}

uint64_t Time::now() const
{
    return isSimulated() ? mSimNow.load(std::memory_order_acquire) : monotonicNanoseconds();
}

uint32_t Time::numer() const
{
    return mNumer.load(std::memory_order_relaxed);
}

uint32_t Time::denom() const
{
    return mDenom.load(std::memory_order_relaxed);
}

uint64_t Time::ticksFromNanoseconds(uint64_t ns) const
{
    // The product is taken in 128 bits before dividing: with numer 125 and denom 3, 1000 ns gives
    // 24 ticks.
    return uint64_t((unsigned __int128)ns * denom() / numer());
}

uint64_t Time::nanosecondsFromTicks(uint64_t ticks) const
{
    return uint64_t((unsigned __int128)ticks * numer() / denom());
}

Time::EventId Time::scheduleAt(uint64_t deadlineTicks, Event event)
{
    std::lock_guard lock(mMutex);
    return insertLocked(deadlineTicks, Scheduled { 0, std::move(event), nullptr });
}

Time::EventId Time::scheduleRepeating(uint64_t deadlineTicks, RepeatingEvent event)
{
    std::lock_guard lock(mMutex);
    return insertLocked(deadlineTicks, Scheduled { 0, nullptr, std::move(event) });
}

Time::EventId Time::insertLocked(uint64_t deadline, Scheduled event)
{
    EventId id = mNextId++;
    event.id = id;
    mEvents.emplace(std::make_pair(deadline, id), std::move(event));
    wakeLoopLocked(deadline);
    return id;
}

void Time::cancel(EventId id)
{
    std::lock_guard lock(mMutex);
    for (auto it = mEvents.begin(); it != mEvents.end(); ++it) {
        if (it->second.id == id) {
            mEvents.erase(it);
            return;
        }
    }
    // An event running now is out of the map; the flag keeps fireDue from putting it back.
    for (Running* running = mRunning; running; running = running->next)
        if (running->id == id)
            running->cancelled = true;
}

void Time::dropEventsLocked()
{
    mEvents.clear();
    for (Running* running = mRunning; running; running = running->next)
        running->cancelled = true;
}

void Time::delayMicroseconds(uint64_t us)
{
    std::unique_lock lock(mMutex);
    if (mSimulated) {
        // Due events are not fired here; they run on the next advance.
        mSimNow += ticksFromNanoseconds(us * 1000);
        return;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

bool Time::fireDue(std::unique_lock<std::mutex>& lock, uint64_t limit)
{
    if (mEvents.empty() || mEvents.begin()->first.first > limit)
        return false;
    // Extracting keeps the node, so a repeating event goes back without allocating.
    auto node = mEvents.extract(mEvents.begin());
    uint64_t deadline = node.key().first;
    if (mSimulated && deadline > mSimNow)
        mSimNow = deadline;
    // Lives on this stack while the event runs; another thread's fireDue may push above it, hence
    // the walk below to unlink it.
    Running running { node.mapped().id, false, mRunning };
    mRunning = &running;
    lock.unlock();

    Scheduled& event = node.mapped();
    std::optional<uint64_t> next;
    if (event.repeating)
        next = event.repeating();
    else
        event.once();

    lock.lock();
    Running** link = &mRunning;
    while (*link != &running)
        link = &(*link)->next;
    *link = running.next;
    if (next && !running.cancelled) {
        // A fresh order number puts it after the events already waiting at the same deadline.
        node.key() = { *next, mNextId++ };
        mEvents.insert(std::move(node));
    } else {
        // The event's captures go without the lock held.
        lock.unlock();
        node = {};
        lock.lock();
    }
    return true;
}

void Time::advanceTicks(uint64_t ticks)
{
    uint64_t target;
    {
        std::lock_guard lock(mMutex);
        target = mSimNow + ticks;
    }
    advanceTo(target);
}

void Time::advanceTo(uint64_t target)
{
    // Queued work settles before the first event fires and after each one, so what an event posts
    // runs before the next event.
    waitIdle();
    std::unique_lock lock(mMutex);
    while (fireDue(lock, target)) {
        lock.unlock();
        waitIdle();
        lock.lock();
    }
    if (mSimulated && target > mSimNow)
        mSimNow = target;
    lock.unlock();
    waitIdle();
}

void Time::workBegan()
{
    std::lock_guard lock(mWorkMutex);
    ++mOutstandingWork;
    ++mWorkItemsBegun;
}

uint64_t Time::workItemsBegun()
{
    std::lock_guard lock(mWorkMutex);
    return mWorkItemsBegun;
}

void Time::workEnded()
{
    std::lock_guard lock(mWorkMutex);
    // An end without a begin leaves the count at zero rather than wrapping.
    if (mOutstandingWork > 0 && --mOutstandingWork == 0)
        mWorkIdle.notify_all();
}

void Time::waitIdle()
{
    std::unique_lock lock(mWorkMutex);
    mWorkIdle.wait(lock, [this] { return mOutstandingWork == 0; });
}

void Time::wakeLoopLocked(uint64_t deadline)
{
    // Only a sleeping loop whose deadline is later is woken: asleep until 500, a deadline of 300
    // wakes it and 700 does not.
    if (mLoopSleepsUntil != 0 && deadline < mLoopSleepsUntil) {
        mLoopSleepsUntil = 0;
        mLoopWake.wake();
    }
}

void Time::realTimeLoop()
{
    useRealTimeScheduling(kClockThreadPriority);
    std::unique_lock lock(mMutex);
    while (!mStopping) {
        // Real-time ticks are nanoseconds.
        uint64_t until = ClockWake::kForever;
        if (!mSimulated && !mEvents.empty()) {
            // Fires every due event before sleeping; fireDue released the lock meanwhile, so the
            // map is looked at afresh.
            if (fireDue(lock, monotonicNanoseconds()))
                continue;
            until = mEvents.begin()->first.first;
        }
        // Set before unlocking; a wake given after this but before the sleep still ends the sleep
        // at once.
        mLoopSleepsUntil = until;
        lock.unlock();
        mLoopWake.sleepUntil(until);
        lock.lock();
        mLoopSleepsUntil = 0;
    }
}

} // namespace sim
