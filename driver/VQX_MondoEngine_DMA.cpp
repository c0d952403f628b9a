// VQX_MondoEngine: DMA preparation of the rings and descriptor tables, the
// descriptor tables themselves, and their completion.
#include "VQX_MondoEngine.h"

#include <DriverKit/IOLib.h>
#include <PCIDriverKit/IOPCIDevice.h>
#include <os/log.h>

#include "VQXRegisters.h"
#include "VQX_DMACommand.h"

namespace {

// buildTable clamps its count to this capacity, so any part of a ring beyond 384 slices gets no
// descriptor.
constexpr uint32_t kTableCapacity = 384; // descriptors in a 12288-byte table

// Inputs for one direction's table. table is the CPU address the descriptors are written through,
// and tableBus is the address the card is given. ringBus and ringLength give the part of the ring
// to describe. hostToCard picks which descriptor field carries the ring address.
struct TableSide {
    uint8_t* table;
    uint64_t tableBus;
    uint64_t ringBus;
    uint64_t ringLength;
    uint32_t frameBytes;
    bool hostToCard;
};

// Writes one stand-alone descriptor per slice of the ring; returns the count,
// or -1 when a bus address was 0.
int64_t buildTable(const TableSide& side, uint32_t framesPerTransfer, uint64_t writeBackBus)
{
    // The product is taken in 64 bits, so it cannot wrap before the division. Example: 256 frames
    // of 24 bytes give a slice of 6144 bytes, and a 98304-byte ring then yields 16 descriptors.
    const uint64_t slice = static_cast<uint64_t>(framesPerTransfer) * side.frameBytes;
    // A zero slice (no frames per transfer or no frame bytes) gives 0 descriptors instead of a
    // division by zero. A tail of the ring shorter than one slice is left undescribed.
    uint64_t count = slice ? side.ringLength / slice : 0;
    if (count > kTableCapacity) {
        count = kTableCapacity;
    }
    bool zeroAddress = false;
    auto* descriptors = reinterpret_cast<XDMADescriptor*>(side.table);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t ringAddress = side.ringBus + i * slice;
        // The zero-address test sits inside the loop, so it is only noticed when at least one
        // descriptor is written.
        if (side.ringBus == 0) {
            zeroAddress = true;
        }
        // Host-to-card descriptors read from the ring slice and carry destination 0. Card-to-host
        // descriptors all take the same write-back bus address as source and write into the ring
        // slice.
        const uint64_t source = side.hostToCard ? ringAddress : writeBackBus;
        const uint64_t destination = side.hostToCard ? 0 : ringAddress;
        XDMADescriptor& d = descriptors[i];
        d.control = kXdmaDescriptorControl;
        // The 64-bit slice is stored in the 32-bit length field.
        d.length = static_cast<uint32_t>(slice);
        d.srcAddrLo = static_cast<uint32_t>(source);
        d.srcAddrHi = static_cast<uint32_t>(source >> 32);
        d.dstAddrLo = static_cast<uint32_t>(destination);
        d.dstAddrHi = static_cast<uint32_t>(destination >> 32);
        d.nextDescriptor = 0;
    }
    // The descriptors are already written when -1 is returned; the caller turns -1 into
    // kIOReturnNoMemory.
    if (zeroAddress || side.tableBus == 0) {
        return -1;
    }
    return static_cast<int64_t>(count);
}

} // namespace

IOReturn VQX_MondoEngine::PrepareBuffersForDMA()
{
    // Both the control-block copy and the engine's own copy of the indices restart at slot 0
    // before anything is prepared.
    if (mControlBlock) {
        mControlBlock->h2cCurrentIndex = 0;
        mControlBlock->c2hCurrentIndex = 0;
    }
    mH2CCurrentIndex = mC2HCurrentIndex = 0;

    // Nothing stays prepared when the group cannot be armed: the card never
    // learns these addresses, and the next start prepares everything afresh.
    const IOReturn result = prepareAndBuild();
    if (result != kIOReturnSuccess) {
        // This also releases the ring DMA commands, which prepareAndBuild creates again on the
        // next call.
        CompleteBuffersFromDMA();
    }
    return result;
}

// Steps run in this order: create any missing ring DMA commands, prepare the four buffers and the
// write-back buffer, build the card-to-host and then the host-to-card table, and only then arm and
// write both table addresses and counts to BAR0.
IOReturn VQX_MondoEngine::prepareAndBuild()
{
    const uint32_t framesPerTransfer = mFramesPerTransfer;

    // The command is created only when absent, since CompleteBuffersFromDMA releases and nulls
    // both ring commands.
    if (!mH2CRingDMA) {
        if (VQXCreateDMACommand(mDevice, &mH2CRingDMA) != kIOReturnSuccess) {
            mH2CRingDMA = nullptr;
            return kIOReturnNoMemory;
        }
        if (!mH2CRingDMA) {
            os_log(OS_LOG_DEFAULT,
                   "%s: VQX_MondoEngine::VQXMapper::allocateSampleBuffers: failed to allocate H2C sample buffer DMAC\n\n",
                   "PrepareBuffersForDMA");
            return kIOReturnNoMemory;
        }
    }
    if (!mC2HRingDMA) {
        if (VQXCreateDMACommand(mDevice, &mC2HRingDMA) != kIOReturnSuccess) {
            mC2HRingDMA = nullptr;
            return kIOReturnNoMemory;
        }
        if (!mC2HRingDMA) {
            os_log(OS_LOG_DEFAULT,
                   "%s: VQX_MondoEngine::VQXMapper::allocateSampleBuffers: failed to allocate C2H sample buffer DMAC\n\n",
                   "PrepareBuffersForDMA");
            return kIOReturnNoMemory;
        }
    }

    struct Item {
        IODMACommand* command;
        IOBufferMemoryDescriptor* buffer;
        Buffer index;
    };
    const Item items[] = {
        {mH2CTableDMA, mH2CTable, kH2CTable},
        {mC2HTableDMA, mC2HTable, kC2HTable},
        {mH2CRingDMA, mH2CRing, kH2CRing},
        {mC2HRingDMA, mC2HRing, kC2HRing},
    };
    // A missing command or buffer ends the call with kIOReturnNoMemory. A failed prepare does not;
    // it only leaves mPrepared at 0, which the table checks below turn into kIOReturnError.
    for (const Item& item : items) {
        if (!item.command || !item.buffer) {
            return kIOReturnNoMemory;
        }
        const IOReturn ret = VQXPrepareOneSegment(item.command, item.buffer, 0, 0, &mSegments[item.index]);
        mPrepared[item.index] = ret == kIOReturnSuccess ? 1 : 0;
    }

    // Its return value is not used; whether the write-back buffer is usable is read from
    // mPrepared[kWriteBack] below.
    PrepareWriteBackForDMA();

    // A ring is described only as far as its prepared segment reaches.
    auto describedLength = [this](IOBufferMemoryDescriptor* ring, Buffer index) {
        // The ring's length is clipped to its prepared segment, and the clipped value is recorded
        // with the bus address. Example: a 65536-byte buffer whose segment spans 16384 bytes is
        // described as 16384 bytes.
        uint64_t length = 0;
        ring->GetLength(&length);
        if (mSegments[index].length < length) {
            length = mSegments[index].length;
        }
        mBusAddress[index] = mSegments[index].address;
        mLength[index] = length;
        return length;
    };

    // A card-to-host failure is held back until the host-to-card table has also been built, and is
    // returned before anything is armed.
    IOReturn c2hResult = kIOReturnSuccess;
    // Card-to-host descriptors also carry the write-back buffer's bus address.
    if (mPrepared[kC2HRing] && mPrepared[kC2HTable] && mPrepared[kWriteBack] && mC2HTableAddress && mC2HRing &&
        mC2HRingDMA) {
        const TableSide side{mC2HTableAddress, mSegments[kC2HTable].address, mSegments[kC2HRing].address,
                             describedLength(mC2HRing, kC2HRing), kVQXC2HFrameBytes, false};
        const int64_t count = buildTable(side, framesPerTransfer, mWriteBackBusAddress);
        // The table's bus address and length are recorded even when buildTable reports a zero
        // address.
        mBusAddress[kC2HTable] = mSegments[kC2HTable].address;
        mLength[kC2HTable] = mSegments[kC2HTable].length;
        if (count < 0) {
            return kIOReturnNoMemory;
        }
        mC2HDescriptorCount = static_cast<uint32_t>(count);
        if (mControlBlock) {
            mControlBlock->c2hDescriptorCount = mC2HDescriptorCount;
        }
    } else {
        c2hResult = kIOReturnError;
    }

    // Unlike the card-to-host case, this failure returns at once, possibly after the card-to-host
    // table was built.
    if (!(mPrepared[kH2CRing] && mPrepared[kH2CTable] && mH2CTableAddress && mH2CRing && mH2CRingDMA)) {
        return kIOReturnError;
    }
    {
        const TableSide side{mH2CTableAddress, mSegments[kH2CTable].address, mSegments[kH2CRing].address,
                             describedLength(mH2CRing, kH2CRing), kVQXH2CFrameBytes, true};
        const int64_t count = buildTable(side, framesPerTransfer, 0);
        mBusAddress[kH2CTable] = mSegments[kH2CTable].address;
        mLength[kH2CTable] = mSegments[kH2CTable].length;
        if (count < 0) {
            return kIOReturnNoMemory;
        }
        mH2CDescriptorCount = static_cast<uint32_t>(count);
        if (mControlBlock) {
            mControlBlock->h2cDescriptorCount = mH2CDescriptorCount;
        }
    }

    if (c2hResult != kIOReturnSuccess) {
        return c2hResult;
    }
    // The device is needed only from here on, for arming; without it, built tables are never given
    // to the card.
    if (!mDevice) {
        return kIOReturnError;
    }

    // The armed flag is set before the registers are written.
    mArmed = 1;
    // Cleared at arming, set again by each host-to-card completion: power-down
    // waits only while no completion has come since.
    mH2CCompleted = 0;
    const uint64_t h2cTable = mSegments[kH2CTable].address;
    const uint64_t c2hTable = mSegments[kC2HTable].address;
    // Each 64-bit bus address is split into a low and a high 32-bit register write, followed by
    // that table's descriptor count.
    mDevice->MemoryWrite32(kBAR0, kRegH2CTableAddrLo, static_cast<uint32_t>(h2cTable));
    mDevice->MemoryWrite32(kBAR0, kRegH2CTableAddrHi, static_cast<uint32_t>(h2cTable >> 32));
    mDevice->MemoryWrite32(kBAR0, kRegH2CTableCount, mH2CDescriptorCount);
    mDevice->MemoryWrite32(kBAR0, kRegC2HTableAddrLo, static_cast<uint32_t>(c2hTable));
    mDevice->MemoryWrite32(kBAR0, kRegC2HTableAddrHi, static_cast<uint32_t>(c2hTable >> 32));
    mDevice->MemoryWrite32(kBAR0, kRegC2HTableCount, mC2HDescriptorCount);
    return kIOReturnSuccess;
}

IOReturn VQX_MondoEngine::PrepareWriteBackForDMA()
{
    // A failed prepare below still answers success; only mPrepared[kWriteBack] records it, and
    // prepareAndBuild checks that before building the card-to-host table.
    if (!mWriteBackDMA || !mWriteBack) {
        return kIOReturnNoMemory;
    }
    const IOReturn ret = VQXPrepareOneSegment(mWriteBackDMA, mWriteBack, 0, 0, &mSegments[kWriteBack]);
    mPrepared[kWriteBack] = ret == kIOReturnSuccess ? 1 : 0;
    // The addresses are copied even when the prepare failed.
    mWriteBackBusAddress = mSegments[kWriteBack].address;
    mBusAddress[kWriteBack] = mSegments[kWriteBack].address;
    mLength[kWriteBack] = mSegments[kWriteBack].length;
    return kIOReturnSuccess;
}

int VQX_MondoEngine::CompleteBuffersFromDMA()
{
    // CompleteDMA is called only for buffers still marked prepared, and each mark is cleared
    // afterwards. A repeated call therefore completes nothing twice.
    if (mH2CRingDMA && mPrepared[kH2CRing]) {
        mH2CRingDMA->CompleteDMA(0);
    }
    mPrepared[kH2CRing] = 0;
    if (mC2HRingDMA && mPrepared[kC2HRing]) {
        mC2HRingDMA->CompleteDMA(0);
    }
    mPrepared[kC2HRing] = 0;
    // Only the ring commands are released here; the table and write-back commands stay and are
    // prepared again on the next start.
    OSSafeReleaseNULL(mH2CRingDMA);
    OSSafeReleaseNULL(mC2HRingDMA);

    struct Item {
        IODMACommand* command;
        Buffer index;
    };
    const Item items[] = {{mH2CTableDMA, kH2CTable}, {mC2HTableDMA, kC2HTable}, {mWriteBackDMA, kWriteBack}};
    for (const Item& item : items) {
        if (item.command && mPrepared[item.index]) {
            item.command->CompleteDMA(0);
        }
        mPrepared[item.index] = 0;
    }
    return kOK;
}
