// VQX_Driver: the watchdog of a firmware-update section. A transfer whose
// done interrupt has not come within the limit is looked at on the channel:
// one that has ended is acknowledged, one still running is given up, and
// the sender is let go either way, so a closed client and its buffers never
// stay held.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>

#include "VQX_Update_UserClient.h"

namespace {
constexpr uint64_t kUpdateTransferLimitNs = 1'000'000'000; // one 4 KiB section takes microseconds

uint64_t ticksFromNanoseconds(uint64_t ns)
{
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    return timebase.numer == 0 ? ns : ns * timebase.denom / timebase.numer;
}
} // namespace

void VQX_Driver::armUpdateWatchdog()
{
    if (!ivars->mUpdateWatchdog) {
        IOTimerDispatchSource* source = nullptr;
        OSAction* action = nullptr;
        if (!ivars->mDefaultQueue ||
            IOTimerDispatchSource::Create(ivars->mDefaultQueue, &source) != kIOReturnSuccess || !source) {
            return;
        }
        if (CreateActionUpdateWatchdogOccurred(8, &action) != kIOReturnSuccess || !action) {
            source->release();
            return;
        }
        source->SetHandler(action);
        ivars->mUpdateWatchdog = source;
        ivars->mUpdateWatchdogAction = action;
    }
    ivars->mUpdateWatchdog->WakeAtTime(kIOTimerClockMachAbsoluteTime,
                                       mach_absolute_time() + ticksFromNanoseconds(kUpdateTransferLimitNs), 0);
    ivars->mUpdateWatchdog->SetEnable(true);
}

void VQX_Driver::releaseUpdateWatchdog()
{
    // Ended as the other sources are: cancelled, then released.
    if (ivars->mUpdateWatchdog) {
        ivars->mUpdateWatchdog->Cancel(nullptr);
    }
    OSSafeReleaseNULL(ivars->mUpdateWatchdog);
    OSSafeReleaseNULL(ivars->mUpdateWatchdogAction);
}

void IMPL(VQX_Driver, UpdateWatchdogOccurred)
{
    (void)action;
    (void)time;
    VQX_Update_UserClient* sender = ivars ? ivars->mTransferringClient : nullptr;
    if (!sender) {
        return;
    }
    if (!ivars->mDeviceGone && !updateTransferRunning(sender)) {
        // Ended without its done interrupt: what the interrupt would have said.
        if (sender->LastRunCompletedDescriptor()) {
            ivars->mUpdateReady = 1;
        }
        releaseTransferringClient();
        return;
    }
    abandonUpdateTransfer();
}
