// The audio user client's state: one zero-filled record per client.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <cstdint>

#include "KernelTimer.h"
#include "VQXUserClientInterface.h"

class VQX_Driver;

struct VQX_UserClient_IVars {
    VQX_Driver* mDriver;                  // retained; empty when start failed
    ClientRecord* mRecord;
    uint32_t mClientType;                 // kUserClientType_Audio once started
    IOBufferMemoryDescriptor* mRecordMemory;
    com_tarvo_audio_VQXDriver_KernelTimer mTickExecutionTimer; // "UserClient:DAWTickExecution"
    com_tarvo_audio_VQXDriver_KernelTimer mTickProcTimer;      // "UserClient:DAWTickProc"
    com_tarvo_audio_VQXDriver_KernelTimer mStreamingTimer;     // "UserClient:StreamingTimer"
    bool mStreamingReference;             // the driver's own account: this client holds a streaming reference
};
