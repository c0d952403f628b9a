// The firmware-update user client's state: one zero-filled record per client.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IODMACommand.h>
#include <cstdint>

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
