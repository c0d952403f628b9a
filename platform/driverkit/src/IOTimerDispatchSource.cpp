// A one-shot timer on the platform clock's scheduler. A wake that fires is
// delivered on the source's queue unless the source was disabled or
// cancelled in between.
#include <DriverKit/IOTimerDispatchSource.h>

#include "ActionDelivery.h"
#include "FaultReport.h"
#include "SourceDelivery.h"
#include "SimTime.h"

#include <utility>

OSDefineMetaClass(IOTimerDispatchSource, IODispatchSource);

namespace driverkit::detail {

struct TimerState : SourceState {
    bool wakePending = false;
    uint64_t deadline = 0;
    bool eventScheduled = false;
    sim::Time::EventId event = 0;
    uint64_t wakeGeneration = 0; // tells a stale scheduler event from the current one
    uint64_t nextDeliveryDelay = 0; // ticks between the next firing and its delivery

    // With the mutex held.
    void schedule()
    {
        uint64_t generation = wakeGeneration;
        auto self = std::static_pointer_cast<TimerState>(shared_from_this());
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
        uint64_t delay;
        uint64_t epoch;
        {
            std::lock_guard lock(mutex);
            if (generation != wakeGeneration || !eventScheduled)
                return;
            eventScheduled = false;
            wakePending = false;
            delay = std::exchange(nextDeliveryDelay, 0);
            epoch = disableEpoch;
        }
        auto call = [time](OSAction* a) {
            IOTimerDispatchSource_TimerOccurred_Args args { a, time };
            deliverAction(a, &args);
        };
        if (delay == 0) {
            deliver(call);
            return;
        }
        // Held back: dropped if the source is disabled in the meantime.
        auto self = std::static_pointer_cast<TimerState>(shared_from_this());
        sim::Time::instance().scheduleAt(time + delay, [self, epoch, call] {
            {
                std::lock_guard lock(self->mutex);
                if (self->disableEpoch != epoch)
                    return;
            }
            self->deliver(call);
        });
    }

protected:
    void onDisabledLocked() override
    {
        ++wakeGeneration;
        unschedule();
        wakePending = false;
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
    return mState->setHandler(action);
}

kern_return_t IOTimerDispatchSource::WakeAtTime(uint64_t options, uint64_t deadline, uint64_t)
{
    // The deadline means something only on a named clock.
    if (options != kIOTimerClockMachAbsoluteTime)
        return kIOReturnBadArgument;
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
        mState->disableLocked();
    }
    return kIOReturnSuccess;
}

void IOTimerDispatchSource::DelayNextDelivery(uint64_t ticks)
{
    std::lock_guard lock(mState->mutex);
    mState->nextDeliveryDelay = ticks;
}

kern_return_t IOTimerDispatchSource::Cancel(IODispatchSourceCancelHandler handler)
{
    return mState->cancel(std::move(handler));
}

void IOTimerDispatchSource::free()
{
    bool armed;
    {
        std::lock_guard lock(mState->mutex);
        armed = mState->enabled && !mState->cancelled && mState->wakePending;
    }
    // On the platform a source is ended by Cancel; only then may it go.
    if (armed)
        driverkit::detail::reportFault("IOTimerDispatchSource freed while enabled with a wake pending "
                                       "(cancel it before releasing it)");
    mState->release();
    IODispatchSource::free();
}
