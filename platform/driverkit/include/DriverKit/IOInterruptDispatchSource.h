// Delivers a PCI function's interrupt vector to an action on a queue.
#pragma once

#include <cstdint>
#include <memory>

#include <DriverKit/IODispatchSource.h>

class IODispatchQueue;
class IOService;
class OSAction;

namespace driverkit::detail {
struct InterruptRegistration;
}

#define kIOInterruptTypeLevel 0x00000001
#define kIOInterruptTypePCIMessaged 0x00010000

// The record delivered with the handler action's msgid.
struct IOInterruptDispatchSource_InterruptOccurred_Args {
    OSAction* action;
    uint64_t count; // interrupts delivered by this call (always 1 here)
    uint64_t time;  // mach time at which the interrupt was raised
};
constexpr uint64_t IOInterruptDispatchSource_InterruptOccurred_ID = 0x4F2D'7C1E'A3B5'0201ull;

class IOInterruptDispatchSource : public IODispatchSource {
public:
    // The type of vector `index` of `provider` (an IOPCIDevice); kIOReturnNoInterrupt when there is none.
    static kern_return_t GetInterruptType(IOService* provider, uint32_t index, uint64_t* interruptType);
    static kern_return_t Create(IOService* provider, uint32_t index, IODispatchQueue* queue,
                                IOInterruptDispatchSource** source);

    kern_return_t SetHandler(OSAction* action);
    // Interrupts raised while disabled are dropped.
    kern_return_t SetEnable(bool enable) override;
    // Ends the source for good. A source freed while still enabled, not
    // cancelled, is reported as a fault (<DriverKitStandIn/Faults.h>).
    kern_return_t Cancel(IODispatchSourceCancelHandler handler) override;

protected:
    void free() override;

private:
    std::shared_ptr<driverkit::detail::InterruptRegistration> mRegistration;
};
