/*
 * Keeps a dispatch source's shared state: handler replacement, delivery of the action onto the
 * source's queue, cancellation and teardown. Delivery snapshots the queue, the action and the
 * disable epoch under the mutex. On the queue it checks again that the source is enabled, not
 * cancelled, and has the same epoch. Because every disable raises the epoch, blocks already in
 * flight are dropped. The queue and action are retained across each hop and released once the
 * block ends or is dropped.
 */
#include "SourceDelivery.h"

#include "ActionDelivery.h"
#include "QueueState.h"

namespace driverkit::detail {

kern_return_t SourceState::setHandler(OSAction* handler)
{
    if (!handler)
        return kIOReturnBadArgument;
    // The new handler is retained before the swap, and the previous one is released outside the
    // lock.
    handler->retain();
    OSAction* previous;
    {
        std::lock_guard lock(mutex);
        previous = action;
        action = handler;
    }
    if (previous)
        previous->release();
    return kIOReturnSuccess;
}

void SourceState::deliver(std::function<void(OSAction*)> call, bool fromOutside)
{
    IODispatchQueue* q;
    OSAction* a;
    uint64_t epoch;
    {
        std::lock_guard lock(mutex);
        if (!enabled || cancelled || !queue || !action)
            return;
        q = queue;
        a = action;
        q->retain();
        a->retain();
        epoch = disableEpoch;
    }
    // The block holds a shared_ptr to the state, so it can still read the flags after release()
    // has run.
    auto block = [self = shared_from_this(), a, epoch, call = std::move(call)] {
        bool current;
        {
            std::lock_guard lock(self->mutex);
            current = self->enabled && !self->cancelled && self->disableEpoch == epoch;
        }
        if (current)
            call(a);
        a->release();
    };
    // Run in place, the block is lent by reference: a queued one is moved
    // onto the heap, a block run at once costs no allocation.
    kern_return_t queued = kIOReturnSuccess;
    if (!fromOutside || !QueueAccess::runIfIdleFromOutside(q, block))
        queued = QueueAccess::async(q, std::move(block));
    if (queued != kIOReturnSuccess)
        a->release(); // the queue is ending: the block was dropped
    q->release();
}

kern_return_t SourceState::cancel(IODispatchSourceCancelHandler handler)
{
    IODispatchQueue* q;
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        disableLocked();
        q = queue;
    }
    // The cancel handler is queued only when the source has a queue. Repeated cancels still
    // succeed.
    if (handler && q)
        q->DispatchAsync(handler);
    return kIOReturnSuccess;
}

void SourceState::release()
{
    IODispatchQueue* q;
    OSAction* a;
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        disableLocked();
        q = queue;
        a = action;
        queue = nullptr;
        action = nullptr;
    }
    // The references are dropped outside the lock, after the fields are already cleared.
    if (a)
        a->release();
    if (q)
        q->release();
}

} // namespace driverkit::detail
