// DMA preparation on the simulated IOMMU: one contiguous bus range per
// prepared buffer, removed again by CompleteDMA.
#include <DriverKit/IODMACommand.h>
#include <DriverKit/IOService.h>

#include "BusAddressTable.h"

OSDefineMetaClassAndStructors(IODMACommand, OSObject);

kern_return_t IODMACommand::Create(IOService* device, uint64_t, const IODMACommandSpecification* specification,
                                   IODMACommand** command)
{
    if (!device || !specification || !command)
        return kIOReturnBadArgument;
    auto* c = new IODMACommand;
    c->mMaxAddressBits = specification->maxAddressBits ? specification->maxAddressBits : 64;
    *command = c;
    return kIOReturnSuccess;
}

kern_return_t IODMACommand::PrepareForDMA(uint64_t, IOMemoryDescriptor* memory, uint64_t offset, uint64_t length,
                                          uint64_t* flags, uint32_t* segmentsCount, IOAddressSegment* segments)
{
    if (!memory || !segmentsCount || *segmentsCount < 1 || !segments)
        return kIOReturnBadArgument;
    if (mPrepared)
        return kIOReturnBusy;
    IOMemoryDescriptor::Backing backing = memory->GetBacking();
    if (!backing.address || offset > backing.length)
        return kIOReturnBadArgument;
    if (length == 0)
        length = backing.length - offset;
    if (length == 0 || length > backing.length - offset)
        return kIOReturnBadArgument;

    auto& table = sim::BusAddressTable::instance();
    uint64_t bus = table.map(backing.address + offset, length);
    // A device limited to fewer address bits could not reach the range.
    if (mMaxAddressBits < 64 && (bus + length - 1) >> mMaxAddressBits) {
        table.unmap(bus);
        return kIOReturnDMAError;
    }
    memory->retain();
    mPrepared = memory;
    mBusAddress = bus;
    segments[0] = IOAddressSegment { bus, length };
    *segmentsCount = 1;
    if (flags)
        *flags = backing.direction;
    return kIOReturnSuccess;
}

kern_return_t IODMACommand::CompleteDMA(uint64_t)
{
    if (!mPrepared)
        return kIOReturnNotReady;
    sim::BusAddressTable::instance().unmap(mBusAddress);
    mBusAddress = 0;
    OSSafeReleaseNULL(mPrepared);
    return kIOReturnSuccess;
}

void IODMACommand::free()
{
    // A command released while prepared completes first.
    if (mPrepared)
        CompleteDMA(0);
    OSObject::free();
}
