// The driver's DMA commands (engine group and update client): made on the
// card's PCI device, with no options and 64 address bits, and prepared as one
// segment per buffer.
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

// The room PrepareForDMA needs: it fills as many segments as the memory
// takes, up to this many, whatever room it is told of.
constexpr uint32_t kVQXDMASegmentRoom = 32;

// Prepares [offset, offset + length) of `memory` (length 0: to the end) into
// `*segment`. The card takes one bus address per buffer, so memory that comes
// in several segments is completed again and refused (kIOReturnDMAError).
// On failure nothing stays prepared and `*segment` is zero.
inline IOReturn VQXPrepareOneSegment(IODMACommand* command, IOMemoryDescriptor* memory, uint64_t offset,
                                     uint64_t length, IOAddressSegment* segment)
{
    *segment = IOAddressSegment{};
    if (!command || !memory) {
        return kIOReturnNoMemory;
    }
    IOAddressSegment segments[kVQXDMASegmentRoom]{};
    uint32_t count = kVQXDMASegmentRoom;
    uint64_t flags = 0;
    const IOReturn ret = command->PrepareForDMA(0, memory, offset, length, &flags, &count, segments);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (count != 1) {
        command->CompleteDMA(0);
        return kIOReturnDMAError;
    }
    *segment = segments[0];
    return kIOReturnSuccess;
}
