// DMA preparation on the simulated IOMMU: each segment of a prepared range
// is a bus range of its own, removed again by CompleteDMA.
#include <DriverKit/IODMACommand.h>
#include <DriverKit/IOService.h>
#include <DriverKitStandIn/DMASegments.h>

#include <atomic>

#include "BusAddressTable.h"

OSDefineMetaClassAndStructors(IODMACommand, OSObject);

namespace {

// The platform's segment array: room for this many.
constexpr uint32_t kMaxSegments = 32;

std::atomic<uint32_t> gSegmentSplit { 1 };

} // namespace

namespace driverkit {

void SetDMASegmentSplit(uint32_t segments)
{
    gSegmentSplit = segments == 0 ? 1 : (segments > kMaxSegments ? kMaxSegments : segments);
}

uint32_t DMASegmentSplit()
{
    return gSegmentSplit;
}

} // namespace driverkit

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

    // Equal pieces (the last one shorter), never more pieces than bytes.
    const uint64_t pieces = length < driverkit::DMASegmentSplit() ? length : driverkit::DMASegmentSplit();
    const uint64_t pieceLength = (length + pieces - 1) / pieces;
    auto& table = sim::BusAddressTable::instance();
    std::vector<IOAddressSegment> mapped;
    for (uint64_t at = 0; at < length; at += pieceLength) {
        const uint64_t size = length - at < pieceLength ? length - at : pieceLength;
        const uint64_t bus = table.map(backing.address + offset + at, size);
        mapped.push_back(IOAddressSegment { bus, size });
        // A device limited to fewer address bits could not reach the range.
        if (mMaxAddressBits < 64 && (bus + size - 1) >> mMaxAddressBits) {
            for (const IOAddressSegment& segment : mapped)
                table.unmap(segment.address);
            return kIOReturnDMAError;
        }
    }
    memory->retain();
    mPrepared = memory;
    mBusAddresses.clear();
    for (size_t i = 0; i < mapped.size(); ++i) {
        segments[i] = mapped[i];
        mBusAddresses.push_back(mapped[i].address);
    }
    *segmentsCount = uint32_t(mapped.size());
    if (flags)
        *flags = backing.direction;
    return kIOReturnSuccess;
}

kern_return_t IODMACommand::CompleteDMA(uint64_t)
{
    if (!mPrepared)
        return kIOReturnNotReady;
    for (uint64_t bus : mBusAddresses)
        sim::BusAddressTable::instance().unmap(bus);
    mBusAddresses.clear();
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
