// What every dispatch source shares: its queue and handler, whether it is
// enabled or cancelled, and the delivery of its action on its queue, dropped
// when the source was disabled or cancelled after the event was taken.
#pragma once

#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/IODispatchSource.h>
#include <DriverKit/OSAction.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace driverkit::detail {

struct SourceState : std::enable_shared_from_this<SourceState> {
    std::mutex mutex;
    IODispatchQueue* queue = nullptr; // retained
    OSAction* action = nullptr;       // retained
    bool enabled = false;
    bool cancelled = false;
    uint64_t disableEpoch = 0; // deliveries in flight across a disable are dropped

    virtual ~SourceState() = default;

    kern_return_t setHandler(OSAction* handler);

    // Sends `call(action)` to the source's queue when the source is enabled;
    // on the queue it runs only if the source was not disabled or cancelled
    // in between. With `fromOutside` (hardware raising an interrupt) it runs
    // on the calling thread when the queue is idle (see
    // QueueAccess::runIfIdleFromOutside).
    // Called without the mutex held.
    void deliver(std::function<void(OSAction*)> call, bool fromOutside = false);

    // With the mutex held: no delivery taken so far will run.
    void disableLocked()
    {
        enabled = false;
        ++disableEpoch;
        onDisabledLocked();
    }

    kern_return_t cancel(IODispatchSourceCancelHandler handler);
    // For the source's free: cancelled for good, queue and handler released.
    void release();

protected:
    // With the mutex held, after every disable (timers drop their wake).
    virtual void onDisabledLocked() { }
};

} // namespace driverkit::detail
