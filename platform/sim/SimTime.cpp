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
        mEvents.clear();
        wakeLoopLocked(0);
    }
    if (mRealTimeThread.joinable())
        mRealTimeThread.join();
}

void Time::useSimulated(uint32_t numer, uint32_t denom, uint64_t startTicks)
{
    std::lock_guard lock(mMutex);
    mSimulated = true;
    mNumer = numer ? numer : 1;
    mDenom = denom ? denom : 1;
    mSimNow = startTicks;
    mEvents.clear();
    wakeLoopLocked(0);
}

void Time::useRealTime()
{
    std::lock_guard lock(mMutex);
    mSimulated = false;
    mNumer = 1;
    mDenom = 1;
    mEvents.clear();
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
    return uint64_t((unsigned __int128)ns * denom() / numer());
}

uint64_t Time::nanosecondsFromTicks(uint64_t ticks) const
{
    return uint64_t((unsigned __int128)ticks * numer() / denom());
}

Time::EventId Time::scheduleAt(uint64_t deadlineTicks, Event event)
{
    std::lock_guard lock(mMutex);
    EventId id = mNextId++;
    mEvents.emplace(std::make_pair(deadlineTicks, id), std::move(event));
    wakeLoopLocked(deadlineTicks);
    return id;
}

void Time::cancel(EventId id)
{
    std::lock_guard lock(mMutex);
    for (auto it = mEvents.begin(); it != mEvents.end(); ++it) {
        if (it->first.second == id) {
            mEvents.erase(it);
            break;
        }
    }
}

void Time::delayMicroseconds(uint64_t us)
{
    std::unique_lock lock(mMutex);
    if (mSimulated) {
        mSimNow += ticksFromNanoseconds(us * 1000);
        return;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

bool Time::popDue(uint64_t limit, Event& out, uint64_t& deadline)
{
    std::lock_guard lock(mMutex);
    if (mEvents.empty() || mEvents.begin()->first.first > limit)
        return false;
    auto it = mEvents.begin();
    deadline = it->first.first;
    out = std::move(it->second);
    mEvents.erase(it);
    if (mSimulated && deadline > mSimNow)
        mSimNow = deadline;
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
    waitIdle();
    Event event;
    uint64_t deadline = 0;
    while (popDue(target, event, deadline)) {
        event();
        event = nullptr;
        waitIdle();
    }
    {
        std::lock_guard lock(mMutex);
        if (mSimulated && target > mSimNow)
            mSimNow = target;
    }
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
            uint64_t deadline = mEvents.begin()->first.first;
            if (deadline <= monotonicNanoseconds()) {
                auto it = mEvents.begin();
                Event event = std::move(it->second);
                mEvents.erase(it);
                lock.unlock();
                event();
                lock.lock();
                continue;
            }
            until = deadline;
        }
        mLoopSleepsUntil = until;
        lock.unlock();
        mLoopWake.sleepUntil(until);
        lock.lock();
        mLoopSleepsUntil = 0;
    }
}

} // namespace sim
