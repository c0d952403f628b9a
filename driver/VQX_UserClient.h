// VQX_UserClient: the audio user client (type 23) of streaming programs and
// the status application. Declared in the interface generator's form.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IOUserClient.h>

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

class VQX_UserClient : public IOUserClient {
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

    // What the driver reads of an attached client.
    // The record is mapped writable by the client: the driver writes its
    // fields as output but must not trust what it reads back from it.
    ClientRecord* GetClientRecord() const;
    uint32_t GetClientType() const;

    // Whether this client holds a streaming reference: the driver's own
    // account, kept on "Default" by the streaming workers. Use these instead
    // of the record's streamingOn, which the client can rewrite; setting also
    // writes streamingOn (as output only).
    bool HoldsStreamingReference() const;
    void SetStreamingReference(bool held);

private:
    IOReturn method_GetCalibration(IOUserClientMethodArguments* arguments);
    IOReturn method_StoreCalibration(const uint32_t* words, uint64_t length);
    IOReturn method_StartHardware();
    IOReturn method_RequestNumChannels(IOUserClientMethodArguments* arguments);
    IOReturn method_GetChannelMap(IOUserClientMethodArguments* arguments);
    IOReturn createRecord();

    VQX_UserClient_IVars* ivars = nullptr;
};
