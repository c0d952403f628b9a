// A one-shot timer on the platform clock's scheduler. A wake that fires is
// delivered on the source's queue unless the source was disabled or
// cancelled in between.
#include <DriverKit/IOTimerDispatchSource.h>

#include "ActionDelivery.h"
#include "SimTime.h"

OSDefineMetaClass(IOTimerDispatchSource, IODispatchSource);

namespace driverkit::detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
    std::mutex mutex;
    IODispatchQueue* queue = nullptr; // retained
    OSAction* action = nullptr;       // retained
    bool enabled = false;
    bool cancelled = false;
    bool wakePending = false;
    uint64_t deadline = 0;
    bool eventScheduled = false;
    sim::Time::EventId event = 0;
    uint64_t wakeGeneration = 0; // tells a stale scheduler event from the current one
    uint64_t disableEpoch = 0;   // deliveries in flight across a disable are dropped

    // With the mutex held.
    void schedule()
    {
        uint64_t generation = wakeGeneration;
        auto self = shared_from_this();
        event = sim::Time::instance().scheduleAt(deadline, [self, generation] { self->fired(generation); });
        eventScheduled = true;
    }

    void unschedule()
    {
        if (eventScheduled)
            sim::Time::instance().cancel(event);
        eventScheduled = false;
    }

    void fired(uint64_t generation)
    {
        uint64_t time = sim::Time::instance().now();
        IODispatchQueue* q = nullptr;
        OSAction* a = nullptr;
        uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex);
            if (generation != wakeGeneration || !eventScheduled)
                return;
            eventScheduled = false;
            wakePending = false;
            if (!enabled || cancelled || !queue || !action)
                return;
            q = queue;
            a = action;
            q->retain();
            a->retain();
            epoch = disableEpoch;
        }
        auto self = shared_from_this();
        q->DispatchAsync([self, a, epoch, time] {
            bool deliver;
            {
                std::lock_guard lock(self->mutex);
                deliver = self->enabled && !self->cancelled && self->disableEpoch == epoch;
            }
            if (deliver) {
                IOTimerDispatchSource_TimerOccurred_Args args { a, time };
                deliverAction(a, &args);
            }
            a->release();
        });
        q->release();
    }
};

} // namespace driverkit::detail

using driverkit::detail::TimerState;

kern_return_t IOTimerDispatchSource::Create(IODispatchQueue* queue, IOTimerDispatchSource** source)
{
    if (!queue || !source)
        return kIOReturnBadArgument;
    auto* s = new IOTimerDispatchSource;
    s->mState = std::make_shared<TimerState>();
    queue->retain();
    s->mState->queue = queue;
    *source = s;
    return kIOReturnSuccess;
}

kern_return_t IOTimerDispatchSource::SetHandler(OSAction* action)
{
    if (!action)
        return kIOReturnBadArgument;
    action->retain();
    OSAction* previous;
    {
        std::lock_guard lock(mState->mutex);
        previous = mState->action;
        mState->action = action;
    }
    if (previous)
        previous->release();
    return kIOReturnSuccess;
}

kern_return_t IOTimerDispatchSource::WakeAtTime(uint64_t, uint64_t deadline, uint64_t)
{
    std::lock_guard lock(mState->mutex);
    if (mState->cancelled)
        return kIOReturnAborted;
    mState->unschedule();
    ++mState->wakeGeneration;
    mState->wakePending = true;
    mState->deadline = deadline;
    if (mState->enabled)
        mState->schedule();
    return kIOReturnSuccess;
}

kern_return_t IOTimerDispatchSource::SetEnable(bool enable)
{
    std::lock_guard lock(mState->mutex);
    if (mState->cancelled)
        return kIOReturnAborted;
    if (enable) {
        mState->enabled = true;
        if (mState->wakePending && !mState->eventScheduled)
            mState->schedule();
    } else {
        mState->enabled = false;
        ++mState->disableEpoch;
        ++mState->wakeGeneration;
        mState->unschedule();
        mState->wakePending = false;
    }
    return kIOReturnSuccess;
}

kern_return_t IOTimerDispatchSource::Cancel(IODispatchSourceCancelHandler handler)
{
    IODispatchQueue* queue;
    {
        std::lock_guard lock(mState->mutex);
        mState->cancelled = true;
        mState->enabled = false;
        ++mState->disableEpoch;
        ++mState->wakeGeneration;
        mState->unschedule();
        mState->wakePending = false;
        queue = mState->queue;
    }
    if (handler && queue)
        queue->DispatchAsync(std::move(handler));
    return kIOReturnSuccess;
}

void IOTimerDispatchSource::free()
{
    IODispatchQueue* queue;
    OSAction* action;
    {
        std::lock_guard lock(mState->mutex);
        mState->cancelled = true;
        mState->enabled = false;
        ++mState->disableEpoch;
        ++mState->wakeGeneration;
        mState->unschedule();
        queue = mState->queue;
        action = mState->action;
        mState->queue = nullptr;
        mState->action = nullptr;
    }
    if (action)
        action->release();
    if (queue)
        queue->release();
    IODispatchSource::free();
}
