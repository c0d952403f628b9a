// VQX_Update_UserClient: the firmware-update user client (type 24).
// Declared in the interface generator's form.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IODMACommand.h>
#include <DriverKit/IOUserClient.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "XDMAEngine.h"

class VQX_Driver;

struct VQX_Update_UserClient_IVars {
    VQX_Driver* mDriver;                  // retained
    uint32_t mClientType;                 // kUserClientType_Update once started
    IOBufferMemoryDescriptor* mSGDescriptor;
    IOBufferMemoryDescriptor* mUpdateBuffer;
    uint8_t* mSGDescriptorAddress;
    uint8_t* mUpdateBufferAddress;
    IODMACommand* mUpdateDescDMAC;
    IODMACommand* mUpdateBufferDMAC;
    bool mSGDescriptorPrepared;
    bool mUpdateBufferPrepared;
    uint64_t mSGDescriptorBusAddress;
    com_tarvo_audio_VQXDriver_XDMA_Engine mUpdateEngine; // host-to-card channel 0, mask bit 1
    const uint8_t* mPendingSection;       // the section of the selector-28 call in progress
    uint32_t mPendingLength;
};

class VQX_Update_UserClient : public IOUserClient {
    using super = IOUserClient;

public:
    bool init() override;
    void free() override;
    kern_return_t Dispatch(const IORPC rpc) override;
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    kern_return_t Start_Impl(IOService* provider);
    kern_return_t Stop_Impl(IOService* provider);
    kern_return_t CopyClientMemoryForType_Impl(uint64_t type, uint64_t* options, IOMemoryDescriptor** memory);
    kern_return_t ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                 const IOUserClientMethodDispatch* dispatch, OSObject* target,
                                 void* reference) override;

    IOReturn InitEngine(IOPCIDevice* device, uint32_t channelOffset);
    IOReturn AllocateAndWireMemory();
    IOReturn UnwireAndFreeMemory();
    IOReturn InitiateTransfer();
    IOReturn CheckForCompletedTransfer(uint32_t mask);
    uint32_t GetClientType() const;

    // Used by the driver on "Default" while it sends a section (selector 28):
    // whether the channel still runs the previous one, and the copy of the
    // pending section into the update buffer with the descriptor length.
    bool IsTransferInFlight() const;
    IOReturn LoadPendingSection();
    // Also on "Default": whether the section is still on the channel, asked of
    // the channel itself (an idle one is acknowledged, as on update-done);
    // whether the last acknowledged run completed its descriptor; and giving
    // a section up (Run off unless the card is gone; ready for a new one).
    bool PollTransfer();
    bool LastRunCompletedDescriptor() const;
    void AbandonTransfer(bool cardPresent);

private:
    bool sectionInFlight();
    IOReturn method_StartUpdate();
    IOReturn method_QueryUpdateReady(IOUserClientMethodArguments* arguments);
    IOReturn method_StopUpdate();
    IOReturn method_TransferUpdateSection(IOUserClientMethodArguments* arguments);
    IOReturn sendSection(const uint8_t* bytes, uint64_t length);

    VQX_Update_UserClient_IVars* ivars = nullptr;
};
