// VQX_MondoEngine: allocation and release of the rings, descriptor tables and
// write-back buffer, and the ring resets.
#include "VQX_MondoEngine.h"

#include <DriverKit/IOLib.h>
#include <cstring>

#include "VQX_DMACommand.h"
#include "VQX_ZeroedBuffer.h"

namespace {

// Per-direction descriptor table size, allocated zeroed in allocateBuffers.
constexpr uint64_t kTableBytes = 12288;
constexpr uint64_t kWriteBackBytes = 32;

// Clears the whole range GetAddressRange reports; a null buffer or a failed lookup is skipped
// silently.
void zeroWhole(IOBufferMemoryDescriptor* buffer)
{
    if (!buffer) {
        return;
    }
    IOAddressSegment range{};
    if (buffer->GetAddressRange(&range) == kIOReturnSuccess && range.address != 0) {
        std::memset(reinterpret_cast<void*>(range.address), 0, range.length);
    }
}

} // namespace

// Each ring holds transfers x frames x that direction's frame size; with the initial geometry that
// is 384 * 32 = 12288 frames. Both Creates run before anything is checked, and any failure
// releases both rings.
int VQX_MondoEngine::allocateSampleBuffers()
{
    const uint64_t frames = static_cast<uint64_t>(mTransfersPerRing) * mFramesPerTransfer;
    const uint64_t c2hBytes = frames * kVQXC2HFrameBytes;
    const uint64_t h2cBytes = frames * kVQXH2CFrameBytes;

    const IOReturn c2h = IOBufferMemoryDescriptor::Create(kIOMemoryDirectionIn, c2hBytes, IOVMPageSize, &mC2HRing);
    const IOReturn h2c = IOBufferMemoryDescriptor::Create(kIOMemoryDirectionOut, h2cBytes, IOVMPageSize, &mH2CRing);
    if (frames == 0 || c2h != kIOReturnSuccess || h2c != kIOReturnSuccess || !mC2HRing || !mH2CRing) {
        mRingsAllocated = 0;
        // A failed Create's output is cleared before the release below, so only a successful
        // result is released.
        if (c2h != kIOReturnSuccess) {
            mC2HRing = nullptr;
        }
        if (h2c != kIOReturnSuccess) {
            mH2CRing = nullptr;
        }
        OSSafeReleaseNULL(mC2HRing);
        OSSafeReleaseNULL(mH2CRing);
        mC2HRingAddress = mH2CRingAddress = nullptr;
        return kAllocationFailed;
    }
    mC2HRingAddress = VQXZeroedAddress(mC2HRing, c2hBytes);
    mH2CRingAddress = VQXZeroedAddress(mH2CRing, h2cBytes);
    mRingsAllocated = 1;
    return kOK;
}

// Each step runs only if every earlier one succeeded. The first failure frees all tables,
// write-back and commands through freeBuffers, leaving the rings untouched. mTablesAllocated is
// set only when all steps pass.
int VQX_MondoEngine::allocateBuffers()
{
    bool ok = VQXCreateDMACommand(mDevice, &mH2CTableDMA) == kIOReturnSuccess && mH2CTableDMA;
    ok = ok && VQXCreateDMACommand(mDevice, &mC2HTableDMA) == kIOReturnSuccess && mC2HTableDMA;
    ok = ok && IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, kTableBytes, IOVMPageSize, &mH2CTable) ==
                   kIOReturnSuccess && mH2CTable;
    ok = ok && (mH2CTableAddress = VQXZeroedAddress(mH2CTable, kTableBytes)) != nullptr;
    ok = ok && IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, kTableBytes, IOVMPageSize, &mC2HTable) ==
                   kIOReturnSuccess && mC2HTable;
    ok = ok && (mC2HTableAddress = VQXZeroedAddress(mC2HTable, kTableBytes)) != nullptr;
    ok = ok && VQXCreateDMACommand(mDevice, &mWriteBackDMA) == kIOReturnSuccess && mWriteBackDMA;
    ok = ok && IOBufferMemoryDescriptor::Create(kIOMemoryDirectionIn, kWriteBackBytes, IOVMPageSize, &mWriteBack) ==
                   kIOReturnSuccess && mWriteBack;
    ok = ok && (mWriteBackAddress = VQXZeroedAddress(mWriteBack, kWriteBackBytes)) != nullptr;
    if (!ok) {
        freeBuffers();
        return kAllocationFailed;
    }
    mTablesAllocated = 1;
    return kOK;
}

// Leaves the rings, their DMA commands and the ControlBlock alone, which is how a repeated
// bring-up keeps them. Only the three matching mPrepared flags are cleared.
void VQX_MondoEngine::freeBuffers()
{
    mTablesAllocated = 0;
    // Releasing a prepared DMA command also removes its mapping.
    OSSafeReleaseNULL(mH2CTableDMA);
    OSSafeReleaseNULL(mH2CTable);
    OSSafeReleaseNULL(mC2HTableDMA);
    OSSafeReleaseNULL(mC2HTable);
    OSSafeReleaseNULL(mWriteBackDMA);
    OSSafeReleaseNULL(mWriteBack);
    mH2CTableAddress = mC2HTableAddress = nullptr;
    mWriteBackAddress = nullptr;
    mPrepared[kH2CTable] = mPrepared[kC2HTable] = mPrepared[kWriteBack] = 0;
}

// Example: right after Initialize both descriptor counts are 0, so every index becomes 0. Indices
// are reset even when a ring is missing and kAllocationFailed is returned.
int VQX_MondoEngine::Reset()
{
    // Every index holds its descriptor count (one past the last descriptor)
    // until the next preparation or latch.
    mH2CCurrentIndex = mH2CDescriptorCount;
    mC2HCurrentIndex = mC2HDescriptorCount;
    if (mControlBlock) {
        mControlBlock->h2cCurrentIndex = mH2CDescriptorCount;
        mControlBlock->c2hCurrentIndex = mC2HDescriptorCount;
        mControlBlock->h2cCompletedIndex = mH2CDescriptorCount;
        mControlBlock->c2hCompletedIndex = mC2HDescriptorCount;
    }
    mArmed = 0;
    mH2CCompleted = 1;
    mC2HCompleted = 1;
    if (!mH2CRing || !mC2HRing) {
        return kAllocationFailed;
    }
    zeroWhole(mH2CRing);
    zeroWhole(mC2HRing);
    return kOK;
}

// Touches no register and no index, only clears both rings, and always returns kOK.
int VQX_MondoEngine::ResetHardwareEngines()
{
    zeroWhole(mC2HRing);
    zeroWhole(mH2CRing);
    return kOK;
}
