// VQX_MondoEngine: following the card through the rings (transfer indices and
// completion latches) and the wait for in-flight transfers at power-down.
#include "VQX_MondoEngine.h"

#include <DriverKit/IOLib.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "VQXRegisters.h"
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

namespace {
constexpr int kInFlightWaits = 3;
constexpr uint64_t kInFlightWaitUs = 50;
} // namespace

// Both registers are read and mirrored into the control block and the engine before any check. An
// unreadable or out-of-range value is therefore still stored.
int VQX_MondoEngine::GetCurrentIndices()
{
    if (!mControlBlock || !mDevice) {
        return kIndicesUnreadable;
    }
    uint32_t h2c = 0;
    uint32_t c2h = 0;
    mDevice->MemoryRead32(kBAR0, kRegH2CCurrentIndex, &h2c);
    mControlBlock->h2cCurrentIndex = h2c;
    mDevice->MemoryRead32(kBAR0, kRegC2HCurrentIndex, &c2h);
    mControlBlock->c2hCurrentIndex = c2h;
    mH2CCurrentIndex = h2c;
    mC2HCurrentIndex = c2h;

    // An all-ones read is how a PCI device that does not answer reads back.
    if (h2c == 0xFFFFFFFF || c2h == 0xFFFFFFFF) {
        return kIndicesUnreadable;
    }
    // Judged against the group's own geometry, not the client-writable copy.
    if (h2c >= mTransfersPerRing || c2h >= mTransfersPerRing) {
        return kIndexOutOfRange;
    }
    return kOK;
}

int VQX_MondoEngine::CheckForCompletedTransfers(uint32_t channelMask, uint64_t machTime)
{
    if (!mDriver) {
        return 0;
    }
    int matched = 0;
    // Channels 0 and 1 count as host-to-card and 2 to 7 as card-to-host. Each channel whose
    // interrupt matches the mask is marked completed with machTime.
    for (int i = 0; i < 8; ++i) {
        com_tarvo_audio_VQXDriver_XDMA_Engine& channel = mChannels[i];
        if (!channel.DidEngineInterrupt(channelMask)) {
            continue;
        }
        channel.mState = com_tarvo_audio_VQXDriver_XDMA_Engine::kCompleted;
        channel.mStopTime = machTime;
        ++matched;
        if (i < 2) {
            if (mControlBlock) {
                mControlBlock->h2cCompletionTime = machTime;
            }
            // This is the flag that WaitForInFlightTransfersToComplete polls.
            mH2CCompleted = 1;
            if (mControlBlock) {
                // The index recorded is the one last read by GetCurrentIndices; it is not read
                // again here.
                mControlBlock->h2cCompletedIndex = mH2CCurrentIndex;
            }
        } else {
            if (mControlBlock) {
                mControlBlock->c2hCompletionTime = machTime;
                mControlBlock->c2hCompletedIndex = mC2HCurrentIndex;
            }
            mC2HCompleted = 1;
        }
    }
    return matched;
}

void VQX_MondoEngine::WaitForInFlightTransfersToComplete()
{
    // At most three waits of 50 µs, about 150 µs in all. The wait ends early when the driver is
    // not running or a host-to-card completion has arrived since arming, and ends silently when
    // time runs out.
    for (int waits = 0; waits < kInFlightWaits; ++waits) {
        const bool running = mDriverIVars && mDriverIVars->mRunning;
        if (!running || mH2CCompleted == 1) {
            return;
        }
        IODelay(kInFlightWaitUs);
    }
}

void VQX_MondoEngine::CheckSGDescIntegrity() {}
