// VQX_Driver: firmware (NVM) update commands, section transfers, the ready
// flag, and the attachment of update clients.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <os/log.h>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_Update_UserClient.h"

IOReturn VQX_Driver::eraseNVM(OSObject* client)
{
    return runOnDefaultQueue(^{ return _eraseNVM(client); });
}

IOReturn VQX_Driver::StartNVMUpdate(OSObject* client)
{
    const IOReturn result = runOnDefaultQueue(^{ return _StartNVMUpdate(client); });
    return result == kIOReturnNoResources ? result : kIOReturnSuccess;
}

IOReturn VQX_Driver::transferUpdateSection(OSObject* client)
{
    return runOnDefaultQueue(^IOReturn {
        auto* updateClient = OSDynamicCast(VQX_Update_UserClient, client);
        if (!updateClient) {
            return kIOReturnBadArgument;
        }
        // Checked, loaded and started in one step on "Default", where the
        // update-done interrupt is handled too: a section never rewrites a
        // buffer while the channel may still read it. The channel is one for
        // every update client, so another client's section waits as well.
        if (updateTransferRunning(ivars->mTransferringClient) || updateClient->PollTransfer()) {
            return kIOReturnBusy;
        }
        if (ivars->mTransferringClient != updateClient) {
            releaseTransferringClient(); // its transfer has ended
        }
        IOReturn result = updateClient->LoadPendingSection();
        if (result != kIOReturnSuccess) {
            return result;
        }
        const uint8_t readyBefore = ivars->mUpdateReady;
        ivars->mUpdateReady = 0;
        result = updateClient->InitiateTransfer();
        if (result != kIOReturnSuccess) {
            ivars->mUpdateReady = readyBefore; // nothing was started
            return result;
        }
        // The done interrupt belongs to the client whose transfer runs, and
        // that client stays until the card has read its section, or the
        // transfer is given up.
        ivars->mUpdateClient = updateClient;
        if (ivars->mTransferringClient != updateClient) {
            updateClient->retain();
            ivars->mTransferringClient = updateClient;
        }
        armUpdateWatchdog();
        return kIOReturnSuccess;
    });
}

IOReturn VQX_Driver::updateSectionInFlight(OSObject* client)
{
    (void)client;
    // Any client's section: a new descriptor head on the one channel would
    // take the place of the one the card is about to read.
    const IOReturn result = runOnDefaultQueue(^IOReturn {
        return updateTransferRunning(ivars->mTransferringClient) ? kIOReturnBusy : kIOReturnSuccess;
    });
    // A gone device moves no data: its buffers may go.
    return result == kIOReturnBusy ? kIOReturnBusy : kIOReturnSuccess;
}

bool VQX_Driver::updateTransferRunning(VQX_Update_UserClient* sender)
{
    // The done interrupt may have found the channel still busy, or never come:
    // the channel's own status is asked again.
    return sender && sender->PollTransfer();
}

void VQX_Driver::updateTransferDone()
{
    VQX_Update_UserClient* sender = ivars->mTransferringClient;
    VQX_Update_UserClient* target = sender ? sender : ivars->mUpdateClient;
    if (target) {
        target->CheckForCompletedTransfer(1);
    }
    if (sender && !sender->IsTransferInFlight()) {
        releaseTransferringClient();
    }
    ivars->mUpdateReady = 1;
}

void VQX_Driver::abandonUpdateTransfer()
{
    // The sender's buffers go with it once it is closed, their DMA mappings
    // first: a card still reading can no longer reach them.
    if (VQX_Update_UserClient* sender = ivars->mTransferringClient) {
        sender->AbandonTransfer(!ivars->mDeviceGone);
        releaseTransferringClient();
    }
}

void VQX_Driver::releaseTransferringClient()
{
    if (ivars->mUpdateWatchdog) {
        ivars->mUpdateWatchdog->SetEnable(false);
    }
    // The last reference may free the client, whose free releases its buffers.
    VQX_Update_UserClient* sender = ivars->mTransferringClient;
    ivars->mTransferringClient = nullptr;
    if (sender) {
        sender->release();
    }
}

IOReturn VQX_Driver::queryUpdateIsReady(OSObject* client, uint32_t* ready)
{
    (void)client;
    if (!ready || !ivars) {
        return kIOReturnError;
    }
    *ready = ivars->mUpdateReady;
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::attachUpdateUserClient(OSObject* client)
{
    return runOnDefaultQueue(^{ return _attachUpdateUserClient(client); });
}

IOReturn VQX_Driver::detachUpdateUserClient(OSObject* client)
{
    const IOReturn result = runOnDefaultQueue(^{ return _detachUpdateUserClient(client); });
    if (result == kIOReturnNoResources && ivars && ivars->mDefaultQueue && client) {
        // Refused because the device is gone: still never leave mUpdateClient
        // pointing at a client that is going away, and a gone card reads no
        // section: the client's transfer is over.
        ivars->mDefaultQueue->DispatchSync(^{
            if (ivars->mUpdateClient == client) {
                ivars->mUpdateClient = nullptr;
            }
            if (ivars->mTransferringClient == client) {
                abandonUpdateTransfer();
            }
        });
    }
    return result;
}

IOReturn VQX_Driver::_eraseNVM(OSObject* client)
{
    (void)client;
    if (!ivars->mPCIDevice) {
        return kIOReturnError;
    }
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmControl, 1);
    uint32_t audioControl = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &audioControl);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, audioControl & ~kAudioControlStreamEnable);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmControl, 0);
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_StartNVMUpdate(OSObject* client)
{
    (void)client;
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmUpdateStart, 0);
    IODelay(100);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, kInterruptTiming);
    ivars->mUpdateReady = 1;
    PCIeDeviceMemWrite32(kBAR1, kXdmaUserIrqEnableW1S, 0xFFFFFFFF);
    // Only the update-done interrupt stays enabled; timing interrupts stop here.
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegInterruptEnable, kInterruptUpdateDone);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmUpdateStart, 1);
    IODelay(100);
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_attachUpdateUserClient(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_attachUpdateUserClient: inRequestor is invalid\n",
               "_attachUpdateUserClient");
        return kIOReturnBadArgument;
    }
    ivars->mAttachedClients += 1;
    auto* updateClient = OSDynamicCast(VQX_Update_UserClient, client);
    if (updateClient && updateClient->GetClientType() == kUserClientType_Update) {
        ivars->mAttachedUpdateClients += 1;
        ivars->mUpdateClient = updateClient;
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_detachUpdateUserClient(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_detachUserClient: inRequestor is invalid\n",
               "_detachUpdateUserClient");
        return kIOReturnBadArgument;
    }
    if (ivars->mAttachedUpdateClients != 0) {
        if (ivars->mAttachedClients > 0) {
            ivars->mAttachedClients -= 1;
        }
        ivars->mAttachedUpdateClients -= 1;
        // Another update client that is still attached keeps its place.
        if (ivars->mUpdateClient == client) {
            ivars->mUpdateClient = nullptr;
        }
    }
    // A client closed with a section in flight stays until the transfer ends;
    // one whose transfer has ended without its done interrupt goes now.
    if (ivars->mTransferringClient == client && !updateTransferRunning(ivars->mTransferringClient)) {
        releaseTransferringClient();
    }
    return kIOReturnSuccess;
}
