// VQX_MondoEngine: construction, initialisation at every bring-up, the card's
// XDMA channels, and the geometry and ControlBlock setters.
#include "VQX_MondoEngine.h"

#include <DriverKit/IOLib.h>
#include <PCIDriverKit/IOPCIDevice.h>
#include <cstring>

#include "VQXRegisters.h"
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

namespace {
// Also the smallest size SetFramesPerTransfer accepts; 32 frames times the 384 transfers below
// gives 12288 frames per ring.
constexpr uint32_t kInitialFramesPerTransfer = 32;
// Matches the SetFramesPerTransfer formula: (4096 / 32) * 3 = 384.
constexpr uint32_t kInitialTransfersPerRing = 384;
constexpr uint32_t kInitialHWLatency = 15; // the 44.1 kHz figure, the rate the driver starts at
} // namespace

// Every pointer starts null and every count at zero, except mHWLatency; nothing is allocated or
// mapped until Initialize runs.
VQX_MondoEngine::VQX_MondoEngine()
    : mArmed(0), mBufferFactor(0), mHWLatency(kInitialHWLatency), mTablesAllocated(0), mRingsAllocated(0),
      mH2CRing(nullptr), mC2HRing(nullptr), mControlBlockMemory(nullptr), mControlBlockMap(nullptr),
      mDriver(nullptr), mDriverIVars(nullptr), mDevice(nullptr), mControlBlock(nullptr), mH2CTable(nullptr),
      mC2HTable(nullptr), mH2CTableDMA(nullptr), mC2HTableDMA(nullptr), mWriteBack(nullptr),
      mWriteBackDMA(nullptr), mWriteBackBusAddress(0), mWriteBackAddress(nullptr), mH2CRingAddress(nullptr),
      mC2HRingAddress(nullptr), mH2CRingDMA(nullptr), mC2HRingDMA(nullptr), mH2CTableAddress(nullptr),
      mC2HTableAddress(nullptr), mPrepared{}, mH2CCompleted(0), mC2HCompleted(0), mBusAddress{}, mLength{},
      mSegments{}, mFramesPerTransfer(0), mTransfersPerRing(0), mH2CDescriptorCount(0), mC2HDescriptorCount(0),
      mH2CCurrentIndex(0), mC2HCurrentIndex(0)
{
}

// Tables and write-back go through freeBuffers; each ring's DMA command is released before its
// ring, and the ControlBlock map before its memory, with mControlBlock cleared because it points
// into that map.
VQX_MondoEngine::~VQX_MondoEngine()
{
    freeBuffers();
    mRingsAllocated = 0;
    OSSafeReleaseNULL(mH2CRingDMA);
    OSSafeReleaseNULL(mC2HRingDMA);
    mPrepared[kH2CRing] = mPrepared[kC2HRing] = 0;
    OSSafeReleaseNULL(mH2CRing);
    OSSafeReleaseNULL(mC2HRing);
    mH2CRingAddress = mC2HRingAddress = nullptr;
    mControlBlock = nullptr;
    OSSafeReleaseNULL(mControlBlockMap);
    OSSafeReleaseNULL(mControlBlockMemory);
}

// A null driver or device keeps the one stored by an earlier call. Returns kOK or a group result,
// except that a failed ControlBlock Create returns its IOReturn.
int VQX_MondoEngine::Initialize(VQX_Driver* driver, IOPCIDevice* device)
{
    if (driver) {
        mDriver = driver;
        mDriverIVars = driver->GetIVars();
    }
    if (device) {
        mDevice = device;
    }
    mBufferFactor = 1;
    mRingsAllocated = 0;

    // A repeated bring-up (power-on) keeps the rings and the ControlBlock that
    // clients may have mapped, zeroes and refills them; the tables, the
    // write-back buffer and every DMA mapping are made afresh.
    freeBuffers();
    // Runs while mPrepared still holds the previous bring-up's flags, before they are zeroed
    // below.
    CompleteBuffersFromDMA();
    std::memset(mPrepared, 0, sizeof(mPrepared));
    std::memset(mBusAddress, 0, sizeof(mBusAddress));
    std::memset(mLength, 0, sizeof(mLength));
    std::memset(mSegments, 0, sizeof(mSegments));
    mWriteBackBusAddress = 0;
    mH2CDescriptorCount = mC2HDescriptorCount = 0;
    mH2CCurrentIndex = mC2HCurrentIndex = 0;
    mIntervalTimer.SetName("VQXDriver::DAWTickInterval");

    if (!mControlBlockMemory) {
        const IOReturn ret =
            IOBufferMemoryDescriptor::Create(0, sizeof(ControlBlock), IOVMPageSize, &mControlBlockMemory);
        if (ret != kIOReturnSuccess || !mControlBlockMemory) {
            mControlBlockMemory = nullptr;
            return ret != kIOReturnSuccess ? ret : kAllocationFailed;
        }
    }
    if (!mControlBlockMap) {
        // A mapping of one page at offset 0; a zero address counts as a failure, and the memory is
        // kept for the next attempt.
        if (mControlBlockMemory->CreateMapping(0, 0, 0, 0, IOVMPageSize, &mControlBlockMap) != kIOReturnSuccess ||
            !mControlBlockMap || mControlBlockMap->GetAddress() == 0) {
            OSSafeReleaseNULL(mControlBlockMap);
            mControlBlock = nullptr;
            return kAllocationFailed;
        }
    }
    mControlBlock = reinterpret_cast<ControlBlock*>(mControlBlockMap->GetAddress());
    // Zeroed at every bring-up, so board ids, temperatures, the audio-control copy and the
    // word-clock estimate read zero until they are written again.
    std::memset(static_cast<void*>(mControlBlock), 0, sizeof(ControlBlock));

    // With no driver the count is 16; maxChannels and freeChannels both start at it.
    const uint32_t channels = (mDriver && mDriver->GetModifiedDeviceID() == kModel8Channels) ? 8 : 16;
    mControlBlock->maxChannels = channels;
    mControlBlock->freeChannels = channels;

    // Every bring-up returns to 32 x 384, dropping any earlier SetFramesPerTransfer value.
    mFramesPerTransfer = kInitialFramesPerTransfer;
    mTransfersPerRing = kInitialTransfersPerRing;
    mControlBlock->framesPerTransfer = mFramesPerTransfer;
    mControlBlock->transfersPerRing = mTransfersPerRing;

    // With no device this returns kNoDevice and nothing below is allocated.
    int result = ConnectToHW(mDevice);
    if (result != kOK) {
        return result;
    }
    // Rings kept from an earlier bring-up are reused here, not reallocated or resized.
    if (!mH2CRing || !mC2HRing) {
        result = allocateSampleBuffers();
        if (result != kOK) {
            return result;
        }
    }
    mRingsAllocated = 1;
    result = allocateBuffers();
    if (result != kOK) {
        return result;
    }

    // The descriptor counts were zeroed above, so Reset sets all four ControlBlock indices to 0
    // and clears both rings.
    Reset();
    return kOK;
}

namespace {
// With null ivars the pair is 0, so both ids are written as zero.
void copyBoardIds(ControlBlock* block, const VQX_Driver_IVars* ivars)
{
    if (!block) {
        return;
    }
    // Revision and low id travel together as one 8-byte store.
    uint64_t pair = 0;
    if (ivars) {
        // Example: revision 3 and low id 0x12 give 0x0000001200000003; on the little-endian
        // targets the revision fills the first four bytes.
        pair = static_cast<uint64_t>(ivars->mBoardRevision) | (static_cast<uint64_t>(ivars->mBoardIdLow) << 32);
    }
    std::memcpy(&block->boardRevision, &pair, sizeof(pair));
}
} // namespace

// Probes four XDMA channel slots in BAR1 and sets up each whose identifier's upper 16 bits match.
// Unmatched slots keep their place in mChannels, but masks are handed out in match order: if only
// H2C0 and C2H0 match, slot 0 gets mask 1 and slot 2 gets mask 2. kOK is returned even when no
// slot matches.
int VQX_MondoEngine::ConnectToHW(IOPCIDevice* device)
{
    if (device) {
        mDevice = device;
    }
    if (!mDevice) {
        copyBoardIds(mControlBlock, mDriverIVars);
        return kNoDevice;
    }

    struct Probe {
        uint32_t offset;
        uint32_t identifier;
        uint8_t direction;
    };
    // Direction 0 marks host-to-card channels, 1 card-to-host.
    static constexpr Probe kProbes[4] = {
        {kXdmaH2C0, kXdmaIdH2C, 0}, {kXdmaH2C1, kXdmaIdH2C, 0}, {kXdmaC2H0, kXdmaIdC2H, 1}, {kXdmaC2H1, kXdmaIdC2H, 1}};

    uint32_t bound = 0;
    for (int slot = 0; slot < 4; ++slot) {
        uint32_t identifier = 0;
        mDevice->MemoryRead32(kBAR1, kProbes[slot].offset + kXdmaChannelIdentifier, &identifier);
        if ((identifier >> 16) != kProbes[slot].identifier) {
            continue;
        }
        com_tarvo_audio_VQXDriver_XDMA_Engine& channel = mChannels[slot];
        channel.SetEngine(mDevice, kProbes[slot].offset);
        channel.mDirection = kProbes[slot].direction;
        channel.mIncrementingAddress = 1;
        channel.SetEngineMask(1u << bound);
        ++bound;
    }
    copyBoardIds(mControlBlock, mDriverIVars);
    return kOK;
}

int VQX_MondoEngine::SetFramesPerTransfer(uint32_t framesPerTransfer)
{
    if (!mControlBlock) {
        return kAllocationFailed;
    }
    // Only sizes whose descriptors fit the tables: 32, 64, 128 (and larger
    // divisors of 4096).
    if (framesPerTransfer < kInitialFramesPerTransfer || 4096 % framesPerTransfer != 0) {
        return kAllocationFailed;
    }
    mFramesPerTransfer = framesPerTransfer;
    // Example: 64 gives (4096 / 64) * 3 = 192 transfers, and 64 * 192 = 12288 frames. Every
    // accepted size keeps that ring length.
    mTransfersPerRing = (4096 / framesPerTransfer) * 3;
    mControlBlock->framesPerTransfer = mFramesPerTransfer;
    mControlBlock->transfersPerRing = mTransfersPerRing;
    return kOK;
}

// Stored unchecked; Initialize sets the factor back to 1 but leaves mHWLatency as set.
int VQX_MondoEngine::SetBufferFactor(uint32_t factor)
{
    mBufferFactor = factor;
    return kOK;
}

int VQX_MondoEngine::SetHWLatency(uint32_t frames)
{
    mHWLatency = frames;
    return kOK;
}

// Like the setters below, this drops the value when Initialize has not yet mapped the
// ControlBlock.
void VQX_MondoEngine::SetTemperatureValues(uint32_t temperature0, uint32_t temperature1)
{
    if (mControlBlock) {
        mControlBlock->temperature0 = temperature0;
        mControlBlock->temperature1 = temperature1;
    }
}

void VQX_MondoEngine::SetFreeChannelsThisDevice(uint16_t freeChannels)
{
    if (mControlBlock) {
        mControlBlock->freeChannels = freeChannels;
    }
}

void VQX_MondoEngine::SetAudioControlCopy(uint32_t audioControl)
{
    if (mControlBlock) {
        mControlBlock->audioControl = audioControl;
    }
}

void VQX_MondoEngine::SetWordClockEstimate(uint32_t estimate)
{
    if (mControlBlock) {
        mControlBlock->wordClockEstimate = estimate;
    }
}

