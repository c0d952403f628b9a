/*
 * Drives one channel of the card's XDMA core through its BAR1 register block. SetEngine must come
 * first: it binds the device and channel offset, derives the SGDMA block and sets the interrupt
 * enables, and until then every register access is skipped. A run then goes through SetSGDescHead
 * (state kReady), Start (kRunning), and ClearInterrupt or StopRun back to kReady. ClearInterrupt
 * also keeps the last status and a running total of completed descriptors.
 */
#include "XDMAEngine.h"

#include <DriverKit/IOLib.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "VQXRegisters.h"

com_tarvo_audio_VQXDriver_XDMA_Engine::com_tarvo_audio_VQXDriver_XDMA_Engine()
    : mStartTime(0), mStopTime(0), mDevice(nullptr), mChannelOffset(0), mSGDMAOffset(0),
      mIdentifier(0), mInterruptMask(0), mState(kIdle), mDirection(0), mIncrementingAddress(0),
      mCompletedDescriptors(0), mLastStatus(0), mLastIncompleteStatus(0), mCompletedCount(0)
{
}

com_tarvo_audio_VQXDriver_XDMA_Engine::~com_tarvo_audio_VQXDriver_XDMA_Engine() {}

void com_tarvo_audio_VQXDriver_XDMA_Engine::SetEngine(IOPCIDevice* device, uint32_t channelOffset)
{
    if (!device) {
        return;
    }
    mDevice = device;
    mChannelOffset = channelOffset;
    // The SGDMA block sits 0x4000 above the channel block, so channel offset 0x1000 gives 0x5000.
    mSGDMAOffset = channelOffset + kXdmaSGDMAOffset;

    uint32_t id = 0;
    mDevice->MemoryRead32(kBAR1, mChannelOffset + kXdmaChannelIdentifier, &id);
    mIdentifier = id;

    // Every channel interrupt off, then the ones this driver handles on.
    mDevice->MemoryWrite32(kBAR1, mChannelOffset + kXdmaChannelIrqMaskW1C, 0xFFFFFFFF);
    mDevice->MemoryWrite32(kBAR1, mChannelOffset + kXdmaChannelIrqMaskW1S, kXdmaInterruptEnables);

    mInterruptMask = 0;
    mState = kIdle;
    mStartTime = 0;
    mStopTime = 0;
    mCompletedDescriptors = 0;
    mLastStatus = 0;
    mLastIncompleteStatus = 0;
}

void com_tarvo_audio_VQXDriver_XDMA_Engine::SetEngineMask(uint32_t mask)
{
    mInterruptMask = mask;
}

void com_tarvo_audio_VQXDriver_XDMA_Engine::SetSGDescHead(uint64_t busAddress, uint32_t adjacent)
{
    // mSGDMAOffset is zero only before SetEngine, so the head is never written to an unbound
    // channel. The address is split into halves: 0x1_2345_6000 writes 0x23456000 to the low
    // register and 0x1 to the high one.
    if (busAddress == 0 || mSGDMAOffset == 0 || !mDevice) {
        return;
    }
    mDevice->MemoryWrite32(kBAR1, mSGDMAOffset + kXdmaSGDescLow, static_cast<uint32_t>(busAddress));
    mDevice->MemoryWrite32(kBAR1, mSGDMAOffset + kXdmaSGDescHigh, static_cast<uint32_t>(busAddress >> 32));
    mDevice->MemoryWrite32(kBAR1, mSGDMAOffset + kXdmaSGDescAdjacent, adjacent);
    mState = kReady;
}

void com_tarvo_audio_VQXDriver_XDMA_Engine::Start()
{
    // Only mIncrementingAddress equal to 1 selects the incrementing run word; any other value runs
    // non-incrementing.
    const uint32_t run = mIncrementingAddress == 1 ? kXdmaRunWord : kXdmaRunWordNonIncrementing;
    mStartTime = mach_absolute_time();
    mState = kRunning;
    if (mDevice) {
        mDevice->MemoryWrite32(kBAR1, mChannelOffset + kXdmaChannelControl, run);
    }
}

// Acknowledges a channel's interrupt and returns its status; without a device it returns the
// previous status. When the channel is not busy, it clears the run bit and reads the status
// through the read-to-clear register. On a completed descriptor it adds the hardware's count to
// mCompletedDescriptors, while mCompletedCount keeps only this batch; otherwise the status goes to
// mLastIncompleteStatus.
uint32_t com_tarvo_audio_VQXDriver_XDMA_Engine::ClearInterrupt()
{
    if (!mDevice) {
        return mLastStatus;
    }
    uint32_t status = 0;
    mDevice->MemoryRead32(kBAR1, mChannelOffset + kXdmaChannelStatusW1C, &status);
    if (status & kXdmaStatusBusy) {
        // Still running (or gone: all ones): leave the channel alone.
        mLastStatus = status;
        return status;
    }

    mDevice->MemoryWrite32(kBAR1, mChannelOffset + kXdmaChannelControl, 0);
    uint32_t cleared = 0;
    mDevice->MemoryRead32(kBAR1, mChannelOffset + kXdmaChannelStatusRC, &cleared);
    mLastStatus = cleared;

    if (mLastStatus & kXdmaStatusDescCompleted) {
        uint32_t count = 0;
        mDevice->MemoryRead32(kBAR1, mChannelOffset + kXdmaChannelCompletedCount, &count);
        mCompletedCount = count;
        mCompletedDescriptors += count;
    } else {
        mLastIncompleteStatus = mLastStatus;
    }
    mState = kReady;
    return mLastStatus;
}

void com_tarvo_audio_VQXDriver_XDMA_Engine::StopRun()
{
    if (mDevice) {
        mDevice->MemoryWrite32(kBAR1, mChannelOffset + kXdmaChannelControl, 0);
    }
    mState = kReady;
}

// Records only the stop time. Paired with mStartTime from Start, it gives the run's span in mach
// absolute time units.
void com_tarvo_audio_VQXDriver_XDMA_Engine::StopTiming()
{
    mStopTime = mach_absolute_time();
}
