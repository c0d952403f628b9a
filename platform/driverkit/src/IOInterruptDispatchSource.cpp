// Interrupt sources: each registers with its PCI device's router; a raised
// vector is delivered on the source's queue with the mach time of the raise.
#include <DriverKit/IOInterruptDispatchSource.h>

#include "ActionDelivery.h"
#include "FaultReport.h"
#include "SourceDelivery.h"
#include "PciDeviceCore.h"
#include "PciFunction.h"
#include "SimTime.h"

OSDefineMetaClass(IOInterruptDispatchSource, IODispatchSource);

namespace driverkit::detail {

// Per-source state shared by the source object and its device's router; the router keeps it only
// through weak pointers, so once no shared owner remains, raise skips it and the next add prunes
// it.
struct InterruptRegistration : SourceState {
    // Vector number this source listens for; InterruptRouter::raise compares it against each
    // raised index.
    uint32_t index = 0;

    void raise()
    {
        // The time is read at the raise, not when the handler runs, so a handler that runs later
        // on a busy queue still sees when the interrupt happened.
        uint64_t time = sim::Time::instance().now();
        // The raising thread plays the hardware: on an idle queue the
        // handler runs on it at once, saving a thread switch per interrupt.
        deliver(
            [time](OSAction* a) {
                IOInterruptDispatchSource_InterruptOccurred_Args args { a, 1, time };
                deliverAction(a, &args);
            },
            true);
    }
};

// Copy-on-write: it builds a new list from the current one, drops expired entries, appends, then
// swaps the pointer under the mutex. A raise already walking the old list keeps that list alive
// and is unaffected. The current list must already exist, since it is dereferenced
// unconditionally.
void InterruptRouter::add(const std::shared_ptr<InterruptRegistration>& registration)
{
    std::lock_guard lock(mutex);
    auto next = std::make_shared<Registrations>(*registrations);
    std::erase_if(*next, [](auto& weak) { return weak.expired(); });
    next->push_back(registration);
    registrations = std::move(next);
}

// The list is snapshotted under the mutex and then walked unlocked. A handler run inline by raise
// can therefore create another source (which calls add) without deadlocking on the router mutex.
void InterruptRouter::raise(uint32_t index)
{
    std::shared_ptr<const Registrations> current;
    {
        std::lock_guard lock(mutex);
        current = registrations;
    }
    // Several sources may share an index; each live match is raised. For example, two sources
    // created for index 0 both get a delivery from one raise(0).
    for (auto& weak : *current)
        if (auto registration = weak.lock(); registration && registration->index == index)
            registration->raise();
}

} // namespace driverkit::detail

using driverkit::detail::InterruptRegistration;
using driverkit::detail::PciDeviceCore;

// Rejects non-PCI providers. Returns kIOReturnNoInterrupt when the nub has no bound function or
// the function reports no interrupt at that index. The out value is written only on success.
kern_return_t IOInterruptDispatchSource::GetInterruptType(IOService* provider, uint32_t index,
                                                          uint64_t* interruptType)
{
    auto* device = OSDynamicCast(IOPCIDevice, provider);
    if (!device || !interruptType)
        return kIOReturnBadArgument;
    auto* core = PciDeviceCore::of(device);
    uint64_t type = 0;
    if (!core->function || !core->function->interruptType(index, &type))
        return kIOReturnNoInterrupt;
    *interruptType = type;
    return kIOReturnSuccess;
}

kern_return_t IOInterruptDispatchSource::Create(IOService* provider, uint32_t index, IODispatchQueue* queue,
                                                IOInterruptDispatchSource** source)
{
    auto* device = OSDynamicCast(IOPCIDevice, provider);
    if (!device || !queue || !source)
        return kIOReturnBadArgument;
    uint64_t type = 0;
    // The call only validates the index; the type it returns is discarded.
    if (GetInterruptType(provider, index, &type) != kIOReturnSuccess)
        return kIOReturnNoInterrupt;
    auto registration = std::make_shared<InterruptRegistration>();
    registration->index = index;
    // The registration takes its own reference on the queue for as long as it may deliver onto it.
    queue->retain();
    registration->queue = queue;
    // The router can see the registration from this point on, before the source object is even
    // built.
    PciDeviceCore::of(device)->router->add(registration);
    auto* s = new IOInterruptDispatchSource;
    s->mRegistration = std::move(registration);
    *source = s;
    return kIOReturnSuccess;
}

kern_return_t IOInterruptDispatchSource::SetHandler(OSAction* action)
{
    return mRegistration->setHandler(action);
}

kern_return_t IOInterruptDispatchSource::SetEnable(bool enable)
{
    // Runs under the registration's mutex and fails after Cancel. Disabling calls disableLocked
    // only when leaving the enabled state, so a second disable changes nothing.
    std::lock_guard lock(mRegistration->mutex);
    if (mRegistration->cancelled)
        return kIOReturnAborted;
    if (enable)
        mRegistration->enabled = true;
    else if (mRegistration->enabled)
        mRegistration->disableLocked();
    return kIOReturnSuccess;
}

kern_return_t IOInterruptDispatchSource::Cancel(IODispatchSourceCancelHandler handler)
{
    return mRegistration->cancel(std::move(handler));
}

void IOInterruptDispatchSource::free()
{
    // The state is read under the lock. The fault is only reported: release and free still go
    // ahead.
    bool enabled;
    {
        std::lock_guard lock(mRegistration->mutex);
        enabled = mRegistration->enabled && !mRegistration->cancelled;
    }
    // On the platform a source is ended by Cancel; only then may it go.
    if (enabled)
        driverkit::detail::reportFault("IOInterruptDispatchSource freed while enabled "
                                       "(cancel it before releasing it)");
    mRegistration->release();
    IODispatchSource::free();
}
