// VQX_Driver service lifecycle: start, stop, power states, the query timer
// and the MSI interrupt set-up.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSNumber.h>
#include <PCIDriverKit/IOPCIFamilyDefinitions.h>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_MondoEngine.h"

namespace {
constexpr uint64_t kInitialSampleRate = 44100;
constexpr uint16_t kCommandMemoryAndBusMaster = 0x0006;
constexpr uint32_t kControlStopValue = 0x80001F1F;

// Sources hold their actions and each action holds the driver, so the driver
// is freed only once it has let both go. A cancelled source delivers nothing.
void releaseEventSources(VQX_Driver_IVars* ivars)
{
    if (ivars->mInterruptSource) {
        ivars->mInterruptSource->Cancel(nullptr);
    }
    if (ivars->mTimerSource) {
        ivars->mTimerSource->Cancel(nullptr);
    }
    OSSafeReleaseNULL(ivars->mInterruptSource);
    OSSafeReleaseNULL(ivars->mTimerSource);
    OSSafeReleaseNULL(ivars->mInterruptAction);
    OSSafeReleaseNULL(ivars->mTimerAction);
}
} // namespace

kern_return_t IMPL(VQX_Driver, Start)
{
    kern_return_t ret = Start(provider, SUPERDISPATCH);
    if (ret != kIOReturnSuccess) {
        Stop(provider, SUPERDISPATCH);
        return ret;
    }

    ivars->mInterruptTimers[0].Init();
    ivars->mInterruptTimers[1].Init();
    ivars->mInterruptTimers[0].SetName("TimingIntToTimingInt");

    ivars->mPCIDevice = OSDynamicCast(IOPCIDevice, provider);
    ivars->mRunning = false;
    ivars->mSampleRate = kInitialSampleRate;

    ivars->mStartupTimer = new com_tarvo_audio_VQXDriver_KernelTimer();
    ivars->mStartupTimer->SetName("Startup");
    ivars->mStartupTimer->StartTiming();

    IOReturn result = ivars->mPCIDevice ? ivars->mPCIDevice->Open(this, 0) : kIOReturnBadArgument;
    if (result == kIOReturnSuccess) {
        uint16_t command = 0;
        ivars->mPCIDevice->ConfigurationRead16(kIOPCIConfigurationOffsetCommand, &command);
        ivars->mPCIDevice->ConfigurationWrite16(kIOPCIConfigurationOffsetCommand,
                                                command | kCommandMemoryAndBusMaster);

        uint32_t firmware = 0;
        PCIeDeviceMemRead32(kBAR0, kRegFirmwareVersion, &firmware);
        ivars->mFirmwareVersion = firmware;

        VQX_PM_start(provider);

        result = RegisterService();

        if (OSNumber* rate = OSNumber::withNumber(ivars->mSampleRate, 64)) {
            publishProperty(kVQXPropertySampleRate, rate);
            rate->release();
        }
        if (OSNumber* version = OSNumber::withNumber(kUCIVersion, 64)) {
            publishProperty(kVQXPropertyUCIVersion, version);
            version->release();
        }

        InitializeTimer();
        EnableInterrupts();
    }

    ivars->mStartupTimer->StopTiming();
    ivars->mStartupTimer->ReportTiming();
    if (result != kIOReturnSuccess) {
        // A service that fails to start is released without Stop.
        releaseEventSources(ivars);
    }
    return result;
}

kern_return_t IMPL(VQX_Driver, Stop)
{
    // Presence probe: an all-ones answer marks the device gone.
    uint32_t probe = 0;
    PCIeDeviceMemRead32(kBAR0, kRegFirmwareVersion, &probe);

    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlA, kControlStopValue);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlB, kControlStopValue);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlC, 0);

    // Quiet streaming first: with memory space off the card would answer every
    // later read with all ones and the driver would take it for gone.
    VQX_PM_stop(provider);

    releaseEventSources(ivars);
    releaseUpdateWatchdog();

    if (ivars->mPCIDevice) {
        if (!ivars->mDeviceGone) {
            uint16_t command = 0;
            ivars->mPCIDevice->ConfigurationRead16(kIOPCIConfigurationOffsetCommand, &command);
            ivars->mPCIDevice->ConfigurationWrite16(kIOPCIConfigurationOffsetCommand,
                                                    command & ~kCommandMemoryAndBusMaster);
        }
        ivars->mPCIDevice->Close(this, 0);
    }
    // Bus mastering is off (or the card is gone): no section is read any more.
    releaseTransferringClient();
    return Stop(provider, SUPERDISPATCH);
}

kern_return_t IMPL(VQX_Driver, SetPowerState)
{
    if (powerFlags == kIOServicePowerCapabilityOff) {
        // A card powered down finishes no section: the one on the channel is given up.
        abandonUpdateTransfer();
        VQX_PM_stop(this);
    } else if (powerFlags == kIOServicePowerCapabilityOn) {
        // A repeated power-on must not re-initialise buffers under a streaming card.
        if (ivars->mRunning) {
            VQX_PM_stop(this);
        }
        VQX_PM_start(this);

        // Carry attached clients across the power cycle: streaming that was
        // stopped for the power-down starts again, and the status timer runs
        // again for attached audio clients.
        if (ivars->mStreamingCount != 0 && !ivars->mRunning) {
            if (runNested(^{ return _startHardware(); }) == kIOReturnSuccess && ivars->mRunning) {
                markClientsRestarted(false);
            }
        }
        if (ivars->mAttachedClients > ivars->mAttachedUpdateClients && ivars->mAttachedUpdateClients == 0) {
            StartTimers();
        }
    }
    return SetPowerState(powerFlags, SUPERDISPATCH);
}

IOReturn VQX_Driver::VQX_PM_stop(IOService* /*provider*/)
{
    if (ivars->mTimerSource) {
        ivars->mTimerSource->SetEnable(false);
    }

    VQX_MondoEngine* engine = ivars->mEngine;
    if (ivars->mRunning || ivars->mWasRunning) {
        if (engine) {
            engine->WaitForInFlightTransfersToComplete();
        }
        // Stops the card also while clients hold streaming references; they
        // keep them and learn of the stop through hardwareRestarted.
        runNested(^{ return _forceStopHardware(); });
    }

    // The descriptor tables are freed only once the card can no longer use
    // them: it is quiet, or it is gone.
    if (engine && (!ivars->mRunning || ivars->mDeviceGone)) {
        engine->freeBuffers();
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::InitializeTimer()
{
    IODispatchQueue* queue = nullptr;
    if (CopyDispatchQueue("Default", &queue) == kIOReturnSuccess && queue) {
        OSSafeReleaseNULL(ivars->mDefaultQueue);
        ivars->mDefaultQueue = queue;
    }
    if (!ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }

    OSSafeReleaseNULL(ivars->mTimerSource);
    IOReturn ret = IOTimerDispatchSource::Create(ivars->mDefaultQueue, &ivars->mTimerSource);
    if (ret != kIOReturnSuccess || !ivars->mTimerSource) {
        ivars->mTimerSource = nullptr;
        return ret != kIOReturnSuccess ? ret : kIOReturnNoResources;
    }

    OSSafeReleaseNULL(ivars->mTimerAction);
    ret = CreateActionQueryTimerOccurred(8, &ivars->mTimerAction);
    if (ret != kIOReturnSuccess || !ivars->mTimerAction) {
        ivars->mTimerAction = nullptr;
        return ret != kIOReturnSuccess ? ret : kIOReturnNoResources;
    }
    // Not armed here: the first audio client's attach arms it.
    return ivars->mTimerSource->SetHandler(ivars->mTimerAction);
}

bool VQX_Driver::EnableInterrupts()
{
    if (!ivars->mPCIDevice) {
        return false;
    }
    uint32_t index = 0;
    for (;; ++index) {
        uint64_t type = 0;
        if (IOInterruptDispatchSource::GetInterruptType(ivars->mPCIDevice, index, &type) != kIOReturnSuccess) {
            return false;
        }
        if (type & kIOInterruptTypePCIMessaged) {
            break;
        }
    }

    IOInterruptDispatchSource* source = nullptr;
    if (IOInterruptDispatchSource::Create(ivars->mPCIDevice, index, ivars->mDefaultQueue, &source) ==
            kIOReturnSuccess &&
        source) {
        OSSafeReleaseNULL(ivars->mInterruptSource);
        ivars->mInterruptSource = source;
    }

    OSAction* action = nullptr;
    if (CreateActionInterruptOccurred(16, &action) == kIOReturnSuccess && action) {
        OSSafeReleaseNULL(ivars->mInterruptAction);
        ivars->mInterruptAction = action;
    }

    if (ivars->mInterruptSource && ivars->mInterruptAction) {
        ivars->mInterruptSource->SetHandler(ivars->mInterruptAction);
        ivars->mInterruptSource->SetEnable(true);
    }

    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1S, 0xFFFFFFFF);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, 0xFFFFFFFF);
    return true;
}
