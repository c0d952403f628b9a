// The card's timing interrupt and the once-a-second status timer with its
// hardware-error check.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>

#include "VQXRegisters.h"
#include "VQX_DriverClock.h"
#include "VQX_MondoEngine.h"

namespace {
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kTimingChannelMask = 3;
constexpr uint32_t kTemperatureMask = 0xFFF;
} // namespace

void IMPL(VQX_Driver, InterruptOccurred)
{
    (void)action;
    (void)count;
    if (!ivars || !ivars->mPCIDevice || ivars->mDeviceGone) {
        return;
    }
    uint32_t request = 0;
    PCIeDeviceMemRead32(kBAR1, kXdmaUserIrqRequest, &request);
    if (ivars->mDeviceGone) {
        return;
    }
    uint32_t status = 0;
    PCIeDeviceMemRead32(kBAR0, ivars->mRegInterruptStatus, &status);
    if (ivars->mDeviceGone) {
        return;
    }

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1C, kAllOnes);

    if (status & kInterruptTiming) {
        // The card's 8-bit frame counter, stepped modulo 255.
        const uint32_t frameCounter = (status >> 8) & 0xFF;
        int32_t step = static_cast<int32_t>(frameCounter) - static_cast<int32_t>(ivars->mLastFrameCounter);
        if (step < 0) {
            step += 255;
        }
        uint64_t stamp = time;
        if (step != 0) {
            ivars->mLastFrameCounter = frameCounter;
            stamp = time + static_cast<uint64_t>(step) * ivars->mTransferPeriod;
        }

        ivars->mInterruptTimers[0].SetStopTime(stamp);
        ivars->mInterruptTimers[0].mStart = stamp;
        ivars->mInterruptTimers[1].SetStopTime(stamp);

        VQX_MondoEngine* engine = ivars->mEngine;
        if (engine && engine->mArmed) {
            if (engine->GetCurrentIndices() != VQX_MondoEngine::kOK) {
                // An unreadable or impossible index: the card is not what we armed.
                ivars->mDeviceGone = 1;
                return;
            }
            engine->CheckForCompletedTransfers(kTimingChannelMask, stamp);
        }
    }
    // Reading the status cleared both bits: an update-done that came with a
    // timing event is handled now or never.
    if (status & kInterruptUpdateDone) {
        updateTransferDone();
    }

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1S, kAllOnes);
}

IOReturn VQX_Driver::StartTimers()
{
    const uint32_t frames = ivars->mEngine ? ivars->mEngine->mFramesPerTransfer : 0;
    VQXComputeClockConstants(ivars->mSampleRate, frames, &ivars->mTicksPerSecond, &ivars->mTransferPeriod);
    if (!ivars->mTimerSource) {
        return kIOReturnNoResources;
    }
    ivars->mTimerSource->WakeAtTime(kIOTimerClockMachAbsoluteTime, mach_absolute_time() + ivars->mTicksPerSecond, 0);
    ivars->mTimerSource->SetEnable(true);
    return kIOReturnSuccess;
}

void IMPL(VQX_Driver, QueryTimerOccurred)
{
    (void)action;
    if (!ivars) {
        return;
    }
    VQX_MondoEngine* engine = ivars->mEngine;

    uint32_t temperature0 = 0;
    uint32_t temperature1 = 0;
    PCIeDeviceMemRead32(kBAR0, kRegTemperature0, &temperature0);
    PCIeDeviceMemRead32(kBAR0, kRegTemperature1, &temperature1);
    if (engine) {
        engine->SetTemperatureValues(temperature0 & kTemperatureMask, temperature1 & kTemperatureMask);
    }

    uint32_t audioControl = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &audioControl);
    if (engine) {
        engine->SetAudioControlCopy(audioControl);
    }

    uint32_t wordClock = 0;
    PCIeDeviceMemRead32(kBAR0, kRegWordClockEstimate, &wordClock);
    if (engine) {
        engine->SetWordClockEstimate(wordClock);
    }

    TestForCatastrophicErrors();

    // From the tick's own time, so the ticks keep a one-second grid.
    if (ivars->mTimerSource) {
        ivars->mTimerSource->WakeAtTime(kIOTimerClockMachAbsoluteTime, time + ivars->mTicksPerSecond, 0);
    }
}

IOReturn VQX_Driver::TestForCatastrophicErrors()
{
    if (!ivars || !ivars->mPCIDevice) {
        return kIOReturnIOError;
    }
    uint32_t error = 0;
    if (!ivars->mDeviceGone) {
        PCIeDeviceMemRead32(kBAR0, kRegErrorStatus, &error);
    }
    ivars->mErrorSum += error;

    if (error == 0 && ivars->mForcedResetRequest == 0) {
        return kIOReturnSuccess;
    }
    if (error == kAllOnes) {
        if (ivars->mEngine) {
            ivars->mEngine->GetCurrentIndices();
        }
        return kIOReturnNotAttached;
    }

    // Runs inline: the check already runs on "Default". The request is cleared
    // only afterwards, so a forced reset is not counted.
    runNested(^{ return _resetHardware(); });
    ivars->mForcedResetRequest = 0;
    return kIOReturnBusy;
}
