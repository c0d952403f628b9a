// VQX_Driver: the factory of the two user clients (audio type 23, update type 24).
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include "VQXUserClientInterface.h"
#include "VQX_Update_UserClient.h"

kern_return_t IMPL(VQX_Driver, NewUserClient)
{
    if (!userClient) {
        return kIOReturnBadArgument;
    }
    IOService* created = nullptr;
    if (type == kUserClientType_Update) {
        const kern_return_t ret = Create(this, "UpdateUserClientProperties", &created);
        if (ret != kIOReturnSuccess) {
            return ret;
        }
        if (auto* updateClient = OSDynamicCast(VQX_Update_UserClient, created)) {
            // Binds host-to-card channel 0 before the open returns; the
            // channel stays bound whatever its identifier test says.
            updateClient->InitEngine(ivars ? ivars->mPCIDevice : nullptr, 0);
        }
    } else if (type == kUserClientType_Audio) {
        const kern_return_t ret = Create(this, "UserClientProperties", &created);
        if (ret != kIOReturnSuccess) {
            return ret;
        }
    }

    IOUserClient* client = OSDynamicCast(IOUserClient, created);
    if (!client) {
        OSSafeReleaseNULL(created);
        return kIOReturnError;
    }
    *userClient = client;
    return kIOReturnSuccess;
}
