/*
 * Implements the test driver and user client declared in the header, recording what the framework
 * does to them in one process-wide RuntimeRecord. Each class's _Dispatch routes framework messages
 * by id to its _Impl methods, and each _Impl chains to the superclass with SUPERDISPATCH. Most
 * recorded entries are made before that chaining. The driver opens its PCI provider on start and
 * builds a new client from its "ClientProperties" entry. The client holds one buffer from start to
 * free and answers external method selectors. Both free methods count themselves in the same
 * record, so tests can read the call order through take and count freed objects.
 */
#include "RuntimeTestClasses.h"

OSDefineMetaClassAndStructors(RtDriver, IOService);
OSDefineMetaClassAndStructors(RtClient, IOUserClient);

namespace {
// Reports whether the calling thread is running on the object's "Default" queue. An object with no
// such queue counts as off its queue and gives false. The copied queue reference is released
// before returning.
bool onOwnQueue(OSObject* object)
{
    IODispatchQueue* queue = nullptr;
    if (object->CopyDispatchQueue("Default", &queue) != kIOReturnSuccess)
        return false;
    bool on = queue->OnQueue();
    queue->release();
    return on;
}
} // namespace

// The entry is built before the lock is taken, so the queue check never runs under the mutex. For
// example, add("driver stop", d) called on d's own queue appends "driver stop:1".
void RuntimeRecord::add(const std::string& what, OSObject* object)
{
    std::string entry = what + ":" + (onOwnQueue(object) ? "1" : "0");
    std::lock_guard lock(mutex);
    calls.push_back(entry);
}

// Swaps with an empty vector under the lock, so every entry since the last take is handed back
// exactly once. A second take with no adds in between returns an empty vector.
std::vector<std::string> RuntimeRecord::take()
{
    std::lock_guard lock(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
}

// A function-local static, so every driver, client and test in the process shares one record,
// built on first use.
RuntimeRecord& runtimeRecord()
{
    static RuntimeRecord record;
    return record;
}

// Counts before the superclass free runs, so a test sees the count as soon as the object goes
// away.
void RtDriver::free()
{
    ++runtimeRecord().driversFreed;
    super::free();
}

// Any message id not listed goes to IOService's dispatch unchanged. The static_cast holds because
// Dispatch passes this as self.
kern_return_t RtDriver::_Dispatch(OSObject* self, const IORPC rpc)
{
    auto* me = static_cast<RtDriver*>(self);
    switch (rpc.msgid) {
    case IOService_Start_ID:
        return me->Start_Impl(static_cast<IOService_Start_Args*>(rpc.args)->provider);
    case IOService_Stop_ID:
        return me->Stop_Impl(static_cast<IOService_Stop_Args*>(rpc.args)->provider);
    case IOService_SetPowerState_ID:
        return me->SetPowerState_Impl(static_cast<IOService_SetPowerState_Args*>(rpc.args)->powerFlags);
    case IOService_NewUserClient_ID: {
        auto* args = static_cast<IOService_NewUserClient_Args*>(rpc.args);
        return me->NewUserClient_Impl(args->type, args->userClient);
    }
    default:
        return super::_Dispatch(self, rpc);
    }
}

// Records the start before anything can fail, and returns a failing superclass start code
// unchanged. A provider that is not an IOPCIDevice, or cannot be opened, gives kIOReturnNoDevice.
// Registration happens only after a successful open.
kern_return_t RtDriver::Start_Impl(IOService* provider)
{
    runtimeRecord().add("driver start", this);
    kern_return_t ret = Start(provider, SUPERDISPATCH);
    if (ret != kIOReturnSuccess)
        return ret;
    auto* device = OSDynamicCast(IOPCIDevice, provider);
    if (!device || device->Open(this) != kIOReturnSuccess)
        return kIOReturnNoDevice;
    return RegisterService();
}

kern_return_t RtDriver::Stop_Impl(IOService* provider)
{
    // Leaves the provider open: the framework closes it.
    runtimeRecord().add("driver stop", this);
    return Stop(provider, SUPERDISPATCH);
}

// The flags go into the entry text, so powerFlags 2 records "driver power 2:0" or "driver power
// 2:1", before the superclass handles the change.
kern_return_t RtDriver::SetPowerState_Impl(uint32_t powerFlags)
{
    runtimeRecord().add("driver power " + std::to_string(powerFlags), this);
    return SetPowerState(powerFlags, SUPERDISPATCH);
}

// The request is recorded even when it is refused. Only type kRtClientType (7) gets past the
// check.
kern_return_t RtDriver::NewUserClient_Impl(uint32_t type, IOUserClient** userClient)
{
    runtimeRecord().add("driver new client", this);
    if (type != kRtClientType)
        return kIOReturnError;
    IOService* created = nullptr;
    // Create receives this driver and the "ClientProperties" key, and its failure code is passed
    // back unchanged.
    kern_return_t ret = Create(this, "ClientProperties", &created);
    if (ret != kIOReturnSuccess)
        return ret;
    *userClient = OSDynamicCast(IOUserClient, created);
    return kIOReturnSuccess;
}

// Drops the buffer made at start, if there is one, before the superclass free. OSSafeReleaseNULL
// also sets mMemory back to null.
void RtClient::free()
{
    ++runtimeRecord().clientsFreed;
    OSSafeReleaseNULL(mMemory);
    super::free();
}

// Uses the same routing as the driver. ExternalMethod is a plain override and is not reached
// through this switch.
kern_return_t RtClient::_Dispatch(OSObject* self, const IORPC rpc)
{
    auto* me = static_cast<RtClient*>(self);
    switch (rpc.msgid) {
    case IOService_Start_ID:
        return me->Start_Impl(static_cast<IOService_Start_Args*>(rpc.args)->provider);
    case IOService_Stop_ID:
        return me->Stop_Impl(static_cast<IOService_Stop_Args*>(rpc.args)->provider);
    case IOUserClient_CopyClientMemoryForType_ID: {
        auto* args = static_cast<IOUserClient_CopyClientMemoryForType_Args*>(rpc.args);
        return me->CopyClientMemoryForType_Impl(args->type, args->options, args->memory);
    }
    default:
        return super::_Dispatch(self, rpc);
    }
}

kern_return_t RtClient::Start_Impl(IOService* provider)
{
    kern_return_t ret = Start(provider, SUPERDISPATCH);
    if (ret != kIOReturnSuccess)
        return ret;
    // Makes a 4096-byte in/out buffer aligned to IOVMPageSize. If mMemory stays null here,
    // CopyClientMemoryForType_Impl answers kIOReturnBadArgument.
    IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, 4096, IOVMPageSize, &mMemory);
    return RegisterService();
}

kern_return_t RtClient::Stop_Impl(IOService* provider)
{
    runtimeRecord().add("client stop", this);
    return Stop(provider, SUPERDISPATCH);
}

// Only memory type kRtClientMemoryType (5) is served. The retain gives the caller its own
// reference to the same buffer, while the client keeps its own until free.
kern_return_t RtClient::CopyClientMemoryForType_Impl(uint64_t type, uint64_t*, IOMemoryDescriptor** memory)
{
    runtimeRecord().add("client memory", this);
    if (type != kRtClientMemoryType || !mMemory)
        return kIOReturnBadArgument;
    mMemory->retain();
    *memory = mMemory;
    return kIOReturnSuccess;
}

kern_return_t RtClient::ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                       const IOUserClientMethodDispatch*, OSObject*, void*)
{
    // Every call is recorded before the selector is checked, so an unsupported selector 9 still
    // leaves "client method 9:<0/1>".
    runtimeRecord().add("client method " + std::to_string(selector), this);
    switch (selector) {
    case 1:
        // Needs at least one scalar in and room for one scalar out. An input of 21 gives scalar
        // output 42 and a 2-byte structure.
        if (arguments->scalarInputCount < 1 || arguments->scalarOutputCount < 1)
            return kIOReturnBadArgument;
        arguments->scalarOutput[0] = arguments->scalarInput[0] * 2;
        arguments->scalarOutputCount = 1;
        arguments->structureOutput = OSData::withBytes("ok", 2);
        return kIOReturnSuccess;
    case 2:
        return Terminate(0);
    case 3: {
        if (arguments->scalarInputCount < 1 || arguments->scalarOutputCount < 1)
            return kIOReturnBadArgument;
        // The offered room is reported before the line below overwrites it. The structure is
        // scalarInput[0] bytes of 0x5A, so an input of 16 gives 16 bytes whatever room was
        // offered.
        arguments->scalarOutput[0] = arguments->structureOutputMaximumSize;
        arguments->scalarOutputCount = 1;
        std::vector<uint8_t> bytes(arguments->scalarInput[0], 0x5A);
        arguments->structureOutput = OSData::withBytes(bytes.data(), bytes.size());
        arguments->structureOutputMaximumSize = bytes.size() + 1000; // reports nothing to the caller
        return kIOReturnSuccess;
    }
    default:
        return kIOReturnUnsupported;
    }
}
