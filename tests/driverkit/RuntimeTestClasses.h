// A small driver and user client for the runtime tests, recording what the
// framework does to them and on which queue.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <DriverKit/DriverKit.h>
#include <PCIDriverKit/IOPCIDevice.h>

struct RuntimeRecord {
    std::mutex mutex;
    std::vector<std::string> calls; // "<what>:<on own queue 0/1>"
    std::atomic<int> driversFreed { 0 };
    std::atomic<int> clientsFreed { 0 };

    void add(const std::string& what, OSObject* object);
    std::vector<std::string> take();
};

RuntimeRecord& runtimeRecord();

constexpr uint32_t kRtClientType = 7;
constexpr uint64_t kRtClientMemoryType = 5;

class RtDriver : public IOService {
    using super = IOService;

public:
    void free() override;
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    kern_return_t Start_Impl(IOService* provider);
    kern_return_t Stop_Impl(IOService* provider);
    kern_return_t SetPowerState_Impl(uint32_t powerFlags);
    kern_return_t NewUserClient_Impl(uint32_t type, IOUserClient** userClient);
};

class RtClient : public IOUserClient {
    using super = IOUserClient;

public:
    void free() override;
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    kern_return_t Start_Impl(IOService* provider);
    kern_return_t Stop_Impl(IOService* provider);
    kern_return_t CopyClientMemoryForType_Impl(uint64_t type, uint64_t* options, IOMemoryDescriptor** memory);
    // Selector 1 doubles scalar 0 and answers "ok"; selector 2 asks the
    // framework to terminate the client; selector 3 answers scalar 0 bytes of
    // structure and, in scalar output 0, the structure room it was given
    // (then overwrites that room); others are unsupported.
    kern_return_t ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                 const IOUserClientMethodDispatch* dispatch, OSObject* target,
                                 void* reference) override;

private:
    IOBufferMemoryDescriptor* mMemory = nullptr;
};
