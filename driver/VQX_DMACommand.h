// The driver's DMA commands (engine group and update client): made on the
// card's PCI device, with no options and 64 address bits.
#pragma once

#include <DriverKit/IODMACommand.h>
#include <PCIDriverKit/IOPCIDevice.h>

inline IOReturn VQXCreateDMACommand(IOPCIDevice* device, IODMACommand** command)
{
    if (!device) {
        return kIOReturnNoResources;
    }
    IODMACommandSpecification spec{};
    spec.options = 0;
    spec.maxAddressBits = 64;
    return IODMACommand::Create(device, 0, &spec, command);
}
