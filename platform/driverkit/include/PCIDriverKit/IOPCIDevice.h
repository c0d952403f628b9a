// The provider of a PCI driver: one function on the (simulated) PCI bus.
// Every access goes to the sim::PciFunction behind the device.
#pragma once

#include <cstdint>

#include <DriverKit/IOLib.h>
#include <DriverKit/IOService.h>
#include <PCIDriverKit/IOPCIFamilyDefinitions.h>

namespace sim {
class PciFunction;
}
namespace driverkit::detail {
struct PciDeviceCore;
}

class IOPCIDevice : public IOService {
public:
    IOPCIDevice();

    // Exclusive: kIOReturnExclusiveAccess while another client holds it open;
    // opening again by the same client succeeds.
    kern_return_t Open(IOService* forClient, IOOptionBits options = 0);
    // Only the client that opened the device closes it.
    void Close(IOService* forClient, IOOptionBits options = 0);

    void ConfigurationRead8(uint64_t offset, uint8_t* readData);
    void ConfigurationRead16(uint64_t offset, uint16_t* readData);
    void ConfigurationRead32(uint64_t offset, uint32_t* readData);
    void ConfigurationWrite8(uint64_t offset, uint8_t data);
    void ConfigurationWrite16(uint64_t offset, uint16_t data);
    void ConfigurationWrite32(uint64_t offset, uint32_t data);

    void MemoryRead32(uint8_t memoryIndex, uint64_t offset, uint32_t* readData);
    void MemoryWrite32(uint8_t memoryIndex, uint64_t offset, uint32_t data);

protected:
    ~IOPCIDevice() override;

private:
    friend struct driverkit::detail::PciDeviceCore;
    driverkit::detail::PciDeviceCore* mPciCore;
};
