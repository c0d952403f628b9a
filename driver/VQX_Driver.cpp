// VQX_Driver: object life, message dispatch, action factories, accessors and
// the driver-queue dispatch helpers shared by the service's workers.
#include "VQX_Driver.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSDictionary.h>

#include "VQX_MondoEngine.h"

OSDefineMetaClassAndStructors(VQX_Driver, IOService);

bool VQX_Driver::init()
{
    if (!super::init()) {
        return false;
    }
    ivars = IONewZero(VQX_Driver_IVars, 1);
    return ivars != nullptr;
}

void VQX_Driver::free()
{
    if (ivars) {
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

kern_return_t VQX_Driver::Dispatch(const IORPC rpc)
{
    return _Dispatch(this, rpc);
}

kern_return_t VQX_Driver::_Dispatch(OSObject* self, const IORPC rpc)
{
    auto* me = static_cast<VQX_Driver*>(self);
    switch (rpc.msgid) {
    case IOService_Start_ID:
        return me->Start_Impl(static_cast<IOService_Start_Args*>(rpc.args)->provider);
    case IOService_Stop_ID:
        return me->Stop_Impl(static_cast<IOService_Stop_Args*>(rpc.args)->provider);
    case IOService_SetPowerState_ID:
        return me->SetPowerState_Impl(static_cast<IOService_SetPowerState_Args*>(rpc.args)->powerFlags);
    case IOService_NewUserClient_ID: {
        auto* a = static_cast<IOService_NewUserClient_Args*>(rpc.args);
        return me->NewUserClient_Impl(a->type, a->userClient);
    }
    case VQX_Driver_InterruptOccurred_ID: {
        auto* a = static_cast<IOInterruptDispatchSource_InterruptOccurred_Args*>(rpc.args);
        me->InterruptOccurred_Impl(a->action, a->count, a->time);
        return kIOReturnSuccess;
    }
    case VQX_Driver_QueryTimerOccurred_ID: {
        auto* a = static_cast<IOTimerDispatchSource_TimerOccurred_Args*>(rpc.args);
        me->QueryTimerOccurred_Impl(a->action, a->time);
        return kIOReturnSuccess;
    }
    case VQX_Driver_UpdateWatchdogOccurred_ID: {
        auto* a = static_cast<IOTimerDispatchSource_TimerOccurred_Args*>(rpc.args);
        me->UpdateWatchdogOccurred_Impl(a->action, a->time);
        return kIOReturnSuccess;
    }
    default:
        return IOService::_Dispatch(self, rpc);
    }
}

kern_return_t VQX_Driver::CreateActionInterruptOccurred(size_t referenceSize, OSAction** action)
{
    return OSAction::CreateWithTypeName(this, VQX_Driver_Class_ID, VQX_Driver_InterruptOccurred_ID,
                                        referenceSize, "OSAction_VQX_Driver_InterruptOccurred", action);
}

kern_return_t VQX_Driver::CreateActionQueryTimerOccurred(size_t referenceSize, OSAction** action)
{
    return OSAction::CreateWithTypeName(this, VQX_Driver_Class_ID, VQX_Driver_QueryTimerOccurred_ID,
                                        referenceSize, "OSAction_VQX_Driver_QueryTimerOccurred", action);
}

kern_return_t VQX_Driver::CreateActionUpdateWatchdogOccurred(size_t referenceSize, OSAction** action)
{
    return OSAction::CreateWithTypeName(this, VQX_Driver_Class_ID, VQX_Driver_UpdateWatchdogOccurred_ID,
                                        referenceSize, "OSAction_VQX_Driver_UpdateWatchdogOccurred", action);
}

uint16_t VQX_Driver::GetModifiedDeviceID() const
{
    return ivars ? ivars->mModifiedDeviceID : 0;
}

VQX_MondoEngine* VQX_Driver::getBigEngine() const
{
    return ivars ? ivars->mEngine : nullptr;
}

IOReturn VQX_Driver::runOnDefaultQueue(const std::function<IOReturn()>& worker)
{
    if (!ivars || ivars->mDeviceGone || !ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }
    IOReturn result = kIOReturnSuccess;
    // Issued from "Default" itself (a worker needing another) this runs inline.
    ivars->mDefaultQueue->DispatchSync([&] { result = worker(); });
    return result;
}

IOReturn VQX_Driver::runNested(const std::function<IOReturn()>& worker)
{
    return runOnDefaultQueue(worker);
}

void VQX_Driver::publishProperty(const char* key, OSObject* value)
{
    if (!key || !value) {
        return;
    }
    OSDictionary* properties = nullptr;
    if (CopyProperties(&properties) != kIOReturnSuccess || !properties) {
        OSSafeReleaseNULL(properties);
        return;
    }
    properties->setObject(key, value);
    SetProperties(properties);
    properties->release();
}
