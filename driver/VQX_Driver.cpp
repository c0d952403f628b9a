// VQX_Driver: object life, accessors and the driver-queue dispatch helpers
// shared by the service's workers.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSDictionary.h>

#include "VQX_MondoEngine.h"

bool VQX_Driver::init()
{
    if (!super::init()) {
        return false;
    }
    // IONewZero leaves every field zero, so pointers start null and counts start at zero. The
    // embedded timers have no timebase until their Init runs. A failed allocation fails init.
    ivars = IONewZero(VQX_Driver_IVars, 1);
    return ivars != nullptr;
}

void VQX_Driver::free()
{
    if (ivars) {
        // The engine and the startup timer are deleted first. Both dispatch sources are then
        // disabled, so no action fires while the transferring client, the watchdog and the sources
        // themselves are released. The PCI device is only cleared, because it was never retained.
        delete ivars->mEngine;
        ivars->mEngine = nullptr;
        delete ivars->mStartupTimer;
        ivars->mStartupTimer = nullptr;
        if (ivars->mInterruptSource) {
            ivars->mInterruptSource->SetEnable(false);
        }
        if (ivars->mTimerSource) {
            ivars->mTimerSource->SetEnable(false);
        }
        releaseTransferringClient();
        releaseUpdateWatchdog();
        OSSafeReleaseNULL(ivars->mInterruptSource);
        OSSafeReleaseNULL(ivars->mInterruptAction);
        OSSafeReleaseNULL(ivars->mTimerSource);
        OSSafeReleaseNULL(ivars->mTimerAction);
        OSSafeReleaseNULL(ivars->mDefaultQueue);
        ivars->mPCIDevice = nullptr;
        IOSafeDeleteNULL(ivars, VQX_Driver_IVars, 1);
    }
    super::free();
}

VQX_Driver_IVars* VQX_Driver::GetIVars() const
{
    return ivars;
}

uint16_t VQX_Driver::GetModifiedDeviceID() const
{
    return ivars ? ivars->mModifiedDeviceID : 0;
}

VQX_MondoEngine* VQX_Driver::getBigEngine() const
{
    return ivars ? ivars->mEngine : nullptr;
}

IOReturn VQX_Driver::runOnDefaultQueue(IOReturn (^worker)(void))
{
    if (!ivars || ivars->mDeviceGone || !ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }
    // Already on "Default" (a worker needing another): run it here rather
    // than rely on how a runtime treats a queue dispatching onto itself.
    if (ivars->mDefaultQueue->OnQueue()) {
        return worker();
    }
    // __block lets the block write the worker's result back into this frame. DispatchSync returns
    // only after the worker has run.
    __block IOReturn result = kIOReturnSuccess;
    ivars->mDefaultQueue->DispatchSync(^{
        result = worker();
    });
    return result;
}

IOReturn VQX_Driver::runNested(IOReturn (^worker)(void))
{
    return runOnDefaultQueue(worker);
}

void VQX_Driver::publishProperty(const char* key, OSObject* value)
{
    if (!key || !value) {
        return;
    }
    // Copies the whole property table, sets one key and writes the table back. A failed copy drops
    // the update silently, and the copy's reference is released on both paths.
    OSDictionary* properties = nullptr;
    if (CopyProperties(&properties) != kIOReturnSuccess || !properties) {
        OSSafeReleaseNULL(properties);
        return;
    }
    properties->setObject(key, value);
    SetProperties(properties);
    properties->release();
}
