// IOService: the framework messages and their base behaviour, properties,
// the provider chain, and registration with the runtime.
#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>

#include <cstring>

#include "ServiceCore.h"

OSDefineMetaClassAndStructors(IOService, OSObject);

namespace driverkit::detail {

// Sets a service's provider, runtime and initial properties, then notifies the runtime. The new
// provider is retained before the old one is released, so re-attaching to the same provider cannot
// drop its count to zero. The release also happens outside the core mutex.
void ServiceCore::attach(IOService* service, IOService* provider, OSDictionary* properties,
                         const std::weak_ptr<Runtime::Impl>& runtime)
{
    auto* core = of(service);
    if (provider)
        provider->retain();
    IOService* previous;
    {
        std::lock_guard lock(core->mutex);
        previous = core->provider;
        core->provider = provider;
        core->runtime = runtime;
        if (properties) {
            // Entries are copied key by key into the existing dictionary, so keys already present
            // but absent from properties survive.
            properties->iterate([core](const char* key, OSObject* value) {
                core->properties->setObject(key, value);
                return false;
            });
        }
    }
    if (previous)
        previous->release();
    // The runtime is notified outside the lock, and only if it still exists.
    if (auto rt = runtime.lock())
        serviceAttached(*rt, service);
}

// Creates a queue named Default and installs it on the object. The local reference is dropped
// afterwards, leaving the object with whatever reference SetDispatchQueue took.
bool ServiceCore::giveDefaultQueue(OSObject* object)
{
    IODispatchQueue* queue = nullptr;
    if (IODispatchQueue::Create("Default", 0, 0, &queue) != kIOReturnSuccess || !queue)
        return false;
    object->SetDispatchQueue("Default", queue);
    queue->release();
    return true;
}

std::shared_ptr<Runtime::Impl> ServiceCore::runtimeOf(const IOService* service)
{
    auto* core = of(service);
    std::lock_guard lock(core->mutex);
    return core->runtime.lock();
}

bool ServiceCore::isRegistered(const IOService* service)
{
    auto* core = of(service);
    std::lock_guard lock(core->mutex);
    return core->registered;
}

// After this, Terminate returns kIOReturnUnsupported, RegisterService only sets the flag, and the
// destructor sends no notification.
void ServiceCore::leaveRuntime(IOService* service)
{
    auto* core = of(service);
    std::lock_guard lock(core->mutex);
    core->runtime.reset();
    core->registered = false;
}

} // namespace driverkit::detail

using driverkit::detail::ServiceCore;

IOService::IOService() : mServiceCore(new ServiceCore)
{
    mServiceCore->properties = OSDictionary::withCapacity(8);
}

// The runtime, if still alive, hears of the destruction before the provider and property
// references are dropped.
IOService::~IOService()
{
    if (auto runtime = mServiceCore->runtime.lock())
        driverkit::detail::serviceDestroyed(*runtime, this);
    OSSafeReleaseNULL(mServiceCore->provider);
    OSSafeReleaseNULL(mServiceCore->properties);
    delete mServiceCore;
}

kern_return_t IOService::Dispatch(const IORPC rpc)
{
    return _Dispatch(this, rpc);
}

// Decodes an RPC by msgid and calls the matching _Impl, casting args to that message's struct;
// senders must pair the two. Unknown ids go on to OSObject's dispatcher.
kern_return_t IOService::_Dispatch(OSObject* self, const IORPC rpc)
{
    auto* service = static_cast<IOService*>(self);
    switch (rpc.msgid) {
    case IOService_Start_ID:
        return service->Start_Impl(static_cast<IOService_Start_Args*>(rpc.args)->provider);
    case IOService_Stop_ID:
        return service->Stop_Impl(static_cast<IOService_Stop_Args*>(rpc.args)->provider);
    case IOService_SetPowerState_ID:
        return service->SetPowerState_Impl(static_cast<IOService_SetPowerState_Args*>(rpc.args)->powerFlags);
    case IOService_NewUserClient_ID: {
        auto* args = static_cast<IOService_NewUserClient_Args*>(rpc.args);
        return service->NewUserClient_Impl(args->type, args->userClient);
    }
    default:
        return OSObject::_Dispatch(self, rpc);
    }
}

namespace {
// With a supermethod, the message goes straight to that dispatcher and bypasses the object's own
// Dispatch; without one, it goes through Dispatch.
kern_return_t send(IOService* service, uint64_t msgid, void* args, OSDispatchMethod supermethod)
{
    IORPC rpc { msgid, args };
    return supermethod ? supermethod(service, rpc) : service->Dispatch(rpc);
}
} // namespace

kern_return_t IOService::Start(IOService* provider, OSDispatchMethod supermethod)
{
    // The args live on the stack, which is fine because send returns only after the dispatcher has
    // handled them.
    IOService_Start_Args args { provider };
    return send(this, IOService_Start_ID, &args, supermethod);
}

kern_return_t IOService::Stop(IOService* provider, OSDispatchMethod supermethod)
{
    IOService_Stop_Args args { provider };
    return send(this, IOService_Stop_ID, &args, supermethod);
}

kern_return_t IOService::SetPowerState(uint32_t powerFlags, OSDispatchMethod supermethod)
{
    IOService_SetPowerState_Args args { powerFlags };
    return send(this, IOService_SetPowerState_ID, &args, supermethod);
}

kern_return_t IOService::NewUserClient(uint32_t type, IOUserClient** userClient, OSDispatchMethod supermethod)
{
    IOService_NewUserClient_Args args { type, userClient };
    return send(this, IOService_NewUserClient_ID, &args, supermethod);
}

kern_return_t IOService::Start_Impl(IOService*)
{
    return kIOReturnSuccess;
}

kern_return_t IOService::Stop_Impl(IOService*)
{
    return kIOReturnSuccess;
}

kern_return_t IOService::SetPowerState_Impl(uint32_t)
{
    return kIOReturnSuccess;
}

// The base service offers no user clients.
kern_return_t IOService::NewUserClient_Impl(uint32_t, IOUserClient**)
{
    return kIOReturnUnsupported;
}

// Idempotent: the first call sets the flag and notifies the runtime outside the lock. Later calls
// return success without notifying again.
kern_return_t IOService::RegisterService()
{
    std::shared_ptr<driverkit::Runtime::Impl> runtime;
    {
        std::lock_guard lock(mServiceCore->mutex);
        if (mServiceCore->registered)
            return kIOReturnSuccess;
        mServiceCore->registered = true;
        runtime = mServiceCore->runtime.lock();
    }
    if (runtime)
        driverkit::detail::serviceRegistered(*runtime, this);
    return kIOReturnSuccess;
}

// Builds a new dictionary filled under the service's lock, so the caller gets a consistent
// snapshot that later SetProperties calls do not change.
kern_return_t IOService::CopyProperties(OSDictionary** properties)
{
    if (!properties)
        return kIOReturnBadArgument;
    std::lock_guard lock(mServiceCore->mutex);
    auto* copy = OSDictionary::withCapacity(mServiceCore->properties->getCount());
    mServiceCore->properties->iterate([copy](const char* key, OSObject* value) {
        copy->setObject(key, value);
        return false;
    });
    *properties = copy;
    return kIOReturnSuccess;
}

// Merges into the existing properties rather than replacing them.
kern_return_t IOService::SetProperties(OSDictionary* properties)
{
    if (!properties)
        return kIOReturnBadArgument;
    std::lock_guard lock(mServiceCore->mutex);
    properties->iterate([this](const char* key, OSObject* value) {
        mServiceCore->properties->setObject(key, value);
        return false;
    });
    return kIOReturnSuccess;
}

// Looks on this service first. With kIOServiceSearchPropertyParents, it then walks up the provider
// chain, locking each core only while reading it. A found value is retained for the caller; on
// kIOReturnNotFound, *property stays null.
kern_return_t IOService::SearchProperty(const char* name, const char*, uint64_t options, OSContainer** property)
{
    if (!name || !property)
        return kIOReturnBadArgument;
    *property = nullptr;
    for (IOService* service = this; service;) {
        auto* core = ServiceCore::of(service);
        std::lock_guard lock(core->mutex);
        if (OSObject* value = core->properties->getObject(name)) {
            value->retain();
            *property = value;
            return kIOReturnSuccess;
        }
        service = (options & kIOServiceSearchPropertyParents) ? core->provider : nullptr;
    }
    return kIOReturnNotFound;
}

// Builds a child service from the dictionary stored under propertiesKey in this service's
// properties, whose IOUserClass string names the class. The new object is initialised, attached to
// provider with that dictionary and this service's runtime, given a Default queue, and started. On
// any failure it is released and *result stays null.
kern_return_t IOService::Create(IOService* provider, const char* propertiesKey, IOService** result)
{
    if (!provider || !propertiesKey || !result)
        return kIOReturnBadArgument;
    *result = nullptr;

    OSDictionary* properties = nullptr;
    {
        std::lock_guard lock(mServiceCore->mutex);
        auto* found = OSDynamicCast(OSDictionary, mServiceCore->properties->getObject(propertiesKey));
        if (!found)
            return kIOReturnNotFound;
        // Retained so the dictionary outlives the lock even if SetProperties replaces that entry
        // meanwhile.
        found->retain();
        properties = found;
    }
    // A missing IOUserClass, an unknown class name, or a class not derived from IOService all end
    // in kIOReturnNotFound.
    auto* className = OSDynamicCast(OSString, properties->getObject("IOUserClass"));
    const OSMetaClass* metaClass =
        className ? OSMetaClass::getMetaClassWithName(className->getCStringNoCopy()) : nullptr;
    OSObject* object = metaClass ? metaClass->alloc() : nullptr;
    auto* service = OSDynamicCast(IOService, object);
    if (!service) {
        OSSafeReleaseNULL(object);
        properties->release();
        return kIOReturnNotFound;
    }
    if (!service->init()) {
        service->release();
        properties->release();
        return kIOReturnError;
    }
    std::weak_ptr<driverkit::Runtime::Impl> runtime;
    {
        std::lock_guard lock(mServiceCore->mutex);
        runtime = mServiceCore->runtime;
    }
    // Attaching comes before Start, so GetProvider, SearchProperty and Terminate already work
    // inside the new service's Start.
    ServiceCore::attach(service, provider, properties, runtime);
    properties->release();
    if (!ServiceCore::giveDefaultQueue(service)) {
        service->release();
        return kIOReturnNoResources;
    }
    // On the calling thread: a nested DispatchSync onto the caller's own
    // queue from the new service's Start runs inline.
    kern_return_t ret = service->Start(provider);
    if (ret != kIOReturnSuccess) {
        service->release();
        return ret;
    }
    *result = service;
    return kIOReturnSuccess;
}

IOService* IOService::GetProvider() const
{
    std::lock_guard lock(mServiceCore->mutex);
    return mServiceCore->provider;
}

// Hands the request to the runtime. A service that was never attached, or has left the runtime,
// gets kIOReturnUnsupported.
kern_return_t IOService::Terminate(uint64_t)
{
    auto runtime = ServiceCore::runtimeOf(this);
    if (!runtime)
        return kIOReturnUnsupported;
    driverkit::detail::terminationRequested(*runtime, this);
    return kIOReturnSuccess;
}
