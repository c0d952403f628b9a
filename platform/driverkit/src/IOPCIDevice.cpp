// A PCI nub: every access goes to its sim::PciFunction.
#include <PCIDriverKit/IOPCIDevice.h>

#include "PciDeviceCore.h"
#include "PciFunction.h"

OSDefineMetaClassAndStructors(IOPCIDevice, IOService);

using driverkit::detail::PciDeviceCore;

// Links the nub to its function and routes the function's interrupts into the nub's router. The
// sink captures the router weakly, so an interrupt that arrives after the router is gone is
// dropped.
void PciDeviceCore::bind(IOPCIDevice* device, sim::PciFunction* function)
{
    auto* core = device->mPciCore;
    core->function = function;
    std::weak_ptr<driverkit::detail::InterruptRouter> router = core->router;
    function->setInterruptSink([router](uint32_t index) {
        if (auto r = router.lock())
            r->raise(index);
    });
}

// The nub owns its core and deletes it in the destructor.
IOPCIDevice::IOPCIDevice() : mPciCore(new PciDeviceCore) { }

IOPCIDevice::~IOPCIDevice()
{
    // The sink is detached before the core is deleted, so the function keeps no callback aimed at
    // this nub.
    if (mPciCore->function)
        mPciCore->function->setInterruptSink(nullptr);
    delete mPciCore;
}

kern_return_t IOPCIDevice::Open(IOService* forClient, IOOptionBits)
{
    if (!forClient)
        return kIOReturnBadArgument;
    // Exclusive per client: the current holder may open again, and any other client gets
    // kIOReturnExclusiveAccess until the holder closes.
    std::lock_guard lock(mPciCore->mutex);
    if (mPciCore->openedBy && mPciCore->openedBy != forClient)
        return kIOReturnExclusiveAccess;
    mPciCore->openedBy = forClient;
    return kIOReturnSuccess;
}

void IOPCIDevice::Close(IOService* forClient, IOOptionBits)
{
    std::lock_guard lock(mPciCore->mutex);
    // Only the current holder's close clears ownership; a close from another client, or with null,
    // is ignored.
    if (forClient && mPciCore->openedBy == forClient)
        mPciCore->openedBy = nullptr;
}

void IOPCIDevice::ConfigurationRead8(uint64_t offset, uint8_t* readData)
{
    // With no bound function, every config and memory access does nothing, leaving *readData
    // unchanged.
    if (readData && mPciCore->function)
        *readData = uint8_t(mPciCore->function->configRead(offset, 1));
}

void IOPCIDevice::ConfigurationRead16(uint64_t offset, uint16_t* readData)
{
    if (readData && mPciCore->function)
        *readData = uint16_t(mPciCore->function->configRead(offset, 2));
}

void IOPCIDevice::ConfigurationRead32(uint64_t offset, uint32_t* readData)
{
    if (readData && mPciCore->function)
        *readData = mPciCore->function->configRead(offset, 4);
}

void IOPCIDevice::ConfigurationWrite8(uint64_t offset, uint8_t data)
{
    if (mPciCore->function)
        mPciCore->function->configWrite(offset, 1, data);
}

void IOPCIDevice::ConfigurationWrite16(uint64_t offset, uint16_t data)
{
    if (mPciCore->function)
        mPciCore->function->configWrite(offset, 2, data);
}

void IOPCIDevice::ConfigurationWrite32(uint64_t offset, uint32_t data)
{
    if (mPciCore->function)
        mPciCore->function->configWrite(offset, 4, data);
}

void IOPCIDevice::MemoryRead32(uint8_t memoryIndex, uint64_t offset, uint32_t* readData)
{
    if (readData && mPciCore->function)
        *readData = mPciCore->function->memRead32(memoryIndex, offset);
}

void IOPCIDevice::MemoryWrite32(uint8_t memoryIndex, uint64_t offset, uint32_t data)
{
    if (mPciCore->function)
        mPciCore->function->memWrite32(memoryIndex, offset, data);
}
