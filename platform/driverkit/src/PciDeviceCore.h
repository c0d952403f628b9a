// What an IOPCIDevice keeps: its PCI function, who holds it open, and the
// router that hands the function's interrupts to interrupt sources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <PCIDriverKit/IOPCIDevice.h>

namespace sim {
class PciFunction;
}

namespace driverkit::detail {

struct InterruptRegistration;

struct InterruptRouter {
    using Registrations = std::vector<std::weak_ptr<InterruptRegistration>>;

    std::mutex mutex;
    // Replaced, never changed, on each add: a raise walks the list it took
    // without holding the mutex and without copying it.
    std::shared_ptr<const Registrations> registrations = std::make_shared<const Registrations>();

    void add(const std::shared_ptr<InterruptRegistration>& registration);
    // Called by the PCI function (any thread) for vector `index`.
    void raise(uint32_t index);
};

struct PciDeviceCore {
    sim::PciFunction* function = nullptr;
    std::shared_ptr<InterruptRouter> router = std::make_shared<InterruptRouter>();
    std::mutex mutex;
    IOService* openedBy = nullptr;

    static PciDeviceCore* of(IOPCIDevice* device) { return device->mPciCore; }
    // Connects the device to `function` and installs the interrupt sink.
    static void bind(IOPCIDevice* device, sim::PciFunction* function);
};

} // namespace driverkit::detail
