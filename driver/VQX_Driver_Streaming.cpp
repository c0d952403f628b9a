// Streaming control: reference counting of the audio clients that stream, and
// the card's start, stop and recovery sequences.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <os/log.h>

#include "KernelTimer.h"
#include "VQXRegisters.h"
#include "VQX_DriverClock.h"
#include "VQX_MondoEngine.h"
#include "VQX_UserClient.h"

namespace {
// Written to the W1S/W1C registers to touch every bit, and to each stream-init register.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
} // namespace

// Both entry points run on the default queue, so count changes never interleave.
IOReturn VQX_Driver::retainStreaming(OSObject* client)
{
    return runOnDefaultQueue(^{ return _retainStreaming(client); });
}

IOReturn VQX_Driver::releaseStreaming(OSObject* client)
{
    return runOnDefaultQueue(^{ return _releaseStreaming(client); });
}

// Counts each client at most once: a repeat retain does not raise mStreamingCount. Only the 0 to 1
// step starts the card, and that result is returned.
IOReturn VQX_Driver::_retainStreaming(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_retainStreaming: inRequestor is invalid\n", "_retainStreaming");
        return kIOReturnBadArgument;
    }
    VQX_UserClient* userClient = OSDynamicCast(VQX_UserClient, client);
    if (!userClient) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_retainStreaming: not a user client\n", "_retainStreaming");
        return kIOReturnBadArgument;
    }
    if (!userClient->GetClientRecord()) {
        return kIOReturnBadArgument;
    }
    // The driver's own account of the reference, not the client-writable
    // streamingOn, which is written again from it.
    const bool held = userClient->HoldsStreamingReference();
    // Written even when already held, so the client-visible flag is restored from the driver's
    // account.
    userClient->SetStreamingReference(true);
    if (!held) {
        ivars->mStreamingCount += 1;
        if (ivars->mStreamingCount == 1) {
            return runNested(^{ return _startHardware(); });
        }
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_releaseStreaming(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_releaseStreaming: inRequestor is invalid\n", "_releaseStreaming");
        return kIOReturnBadArgument;
    }
    VQX_UserClient* userClient = OSDynamicCast(VQX_UserClient, client);
    if (!userClient) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_releaseStreaming: not a user client\n", "_releaseStreaming");
        return kIOReturnBadArgument;
    }
    if (!userClient->GetClientRecord()) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_releaseStreaming: user client status deleted already (BAD!)\n",
               "_releaseStreaming");
        return kIOReturnBadArgument;
    }
    // A client that never retained gets success without touching the count.
    if (!userClient->HoldsStreamingReference()) {
        return kIOReturnSuccess;
    }
    userClient->SetStreamingReference(false);
    // A zero count is not decremented below zero.
    if (ivars->mStreamingCount == 0) {
        return kIOReturnSuccess;
    }
    ivars->mStreamingCount -= 1;
    if (ivars->mStreamingCount != 0) {
        return kIOReturnSuccess;
    }
    // The last release stops the card. The stop result is not passed back to the caller.
    runNested(^{ return _stopHardware(); });
    return kIOReturnSuccess;
}

// A no-op when already running. Timing interrupt, user interrupts and streaming are turned off
// before the rate and buffers are reprogrammed, then turned back on in reverse order.
IOReturn VQX_Driver::_startHardware()
{
    if (ivars->mRunning) {
        return kIOReturnSuccess;
    }
    uint32_t v = 0;
    PCIeDeviceMemRead32(kBAR0, ivars->mRegInterruptEnable, &v);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, v & ~kInterruptTiming);

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1C, kAllOnes);

    v = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &v);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, v & ~kAudioControlStreamEnable);

    SetupAudioControl(ivars->mSampleRate);

    VQX_MondoEngine* engine = ivars->mEngine;
    // The timing interrupt stamps transfers of this stream's own length: a
    // power-on bring-up may have reset the geometry the constants were taken with.
    VQXComputeClockConstants(ivars->mSampleRate, engine ? engine->mFramesPerTransfer : 0, &ivars->mTicksPerSecond,
                             &ivars->mTransferPeriod);
    // On failure, returns with interrupts masked, streaming off and mRunning still false.
    const IOReturn prepared = engine ? engine->PrepareBuffersForDMA() : kIOReturnNoMemory;
    if (prepared != kIOReturnSuccess) {
        return prepared;
    }

    for (uint32_t reg : {kRegStreamInit0, kRegStreamInit1, kRegStreamInit2, kRegStreamInit3, kRegStreamInit4,
                         kRegStreamInit5}) {
        PCIeDeviceMemWrite32(kBAR0, reg, kAllOnes);
    }

    // Set before streaming and the timing interrupt are enabled.
    ivars->mRunning = true;
    uint64_t startTime = 0;
    Tarvo_KernelTimer_GetUptime_ns(&startTime);

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1S, kAllOnes);

    v = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &v);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, v | kAudioControlStreamEnable);
    uint32_t readBack = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &readBack);

    v = 0;
    PCIeDeviceMemRead32(kBAR0, ivars->mRegInterruptEnable, &v);
    // The timing interrupt is unmasked last, once streaming is enabled.
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, v | kInterruptTiming);
    return kIOReturnSuccess;
}

// Stops only when no reference remains. _forceStopHardware skips this check.
IOReturn VQX_Driver::_stopHardware()
{
    if (ivars->mStreamingCount != 0) {
        return kIOReturnSuccess;
    }
    return _forceStopHardware();
}

// Timing interrupt and streaming go off first, then all interrupts are masked, then current
// indices are cleared before the engine completes its outstanding buffers and resets.
IOReturn VQX_Driver::_forceStopHardware()
{
    uint32_t v = 0;
    PCIeDeviceMemRead32(kBAR0, ivars->mRegInterruptEnable, &v);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, v & ~kInterruptTiming);

    v = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &v);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, v & ~kAudioControlStreamEnable);

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1C, kAllOnes);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, 0);

    ivars->mRunning = false;

    PCIeDeviceMemWrite32(kBAR0, kRegH2CCurrentIndex, 0);
    PCIeDeviceMemWrite32(kBAR0, kRegC2HCurrentIndex, 0);

    if (ivars->mEngine) {
        ivars->mEngine->CompleteBuffersFromDMA();
    }

    // Presence probes: the values only serve the device-gone test.
    uint32_t probe = 0;
    // Values are discarded; each read can set mDeviceGone on an all-ones answer.
    PCIeDeviceMemRead32(kBAR0, kRegFirmwareVersion, &probe);
    probe = 0;
    PCIeDeviceMemRead32(kBAR0, kRegFirmwareVersion, &probe);

    if (ivars->mEngine) {
        ivars->mEngine->Reset();
    }

    // Stopped under clients that still hold references (power-down, stop):
    // they keep them and learn of the stop from their records.
    if (ivars->mStreamingCount != 0) {
        markClientsRestarted(false);
    }
    return kIOReturnSuccess;
}

// mWasRunning holds the running state while mRunning is false during the reset, and VQX_PM_stop
// checks both. A stopped card is left untouched.
IOReturn VQX_Driver::_resetHardware()
{
    ivars->mWasRunning = ivars->mRunning;
    if (!ivars->mRunning) {
        return kIOReturnSuccess;
    }

    uint32_t v = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &v);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, v & ~kAudioControlStreamEnable);

    // Cleared while the engines reset and the transfer length is rewritten.
    ivars->mRunning = false;

    VQX_MondoEngine* engine = ivars->mEngine;
    if (engine) {
        engine->ResetHardwareEngines();
        // The engine group's own geometry: the shared ControlBlock is client-writable.
        PCIeDeviceMemWrite32(kBAR0, kRegFramesPerTransfer, engine->mFramesPerTransfer);
    }

    // Every record is flagged, but resetCount grows only when no forced reset was requested.
    markClientsRestarted(ivars->mForcedResetRequest == 0);

    // Streaming is re-enabled from the value read before the reset, with the enable bit set.
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, v | kAudioControlStreamEnable);

    ivars->mRunning = ivars->mWasRunning;
    ivars->mWasRunning = false;
    return kIOReturnSuccess;
}

// Skips null clients and clients without a record. When countReset is true, each flagged record's
// resetCount goes up by one.
void VQX_Driver::markClientsRestarted(bool countReset)
{
    for (VQX_UserClient* client : ivars->mAudioClients) {
        if (!client) {
            continue;
        }
        ClientRecord* record = client->GetClientRecord();
        if (!record) {
            continue;
        }
        record->hardwareRestarted = 1;
        if (countReset) {
            record->resetCount += 1;
        }
    }
}
