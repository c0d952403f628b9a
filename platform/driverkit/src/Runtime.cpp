// The runtime's lifecycle operations: PCI nubs, starting and terminating
// services, user clients and power states.
#include "RuntimeImpl.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/OSData.h>

#include "PciDeviceCore.h"
#include "QueueState.h"
#include "ServiceCore.h"

namespace driverkit {

using detail::QueueAccess;

using detail::ServiceCore;

namespace {

IODispatchQueue* makeQueue(const char* name)
{
    IODispatchQueue* queue = nullptr;
    IODispatchQueue::Create(name, 0, 0, &queue);
    return queue;
}

// Runs `work` on the object's "Default" queue and waits; kIOReturnNotReady
// when the object has no such queue.
kern_return_t onDefaultQueue(OSObject* object, vqx::FunctionRef<kern_return_t()> work)
{
    IODispatchQueue* queue = nullptr;
    if (object->CopyDispatchQueue("Default", &queue) != kIOReturnSuccess || !queue)
        return kIOReturnNotReady;
    // result stays kIOReturnError if sync does not run work, as when the queue has stopped; the
    // reference from CopyDispatchQueue is dropped after the wait.
    kern_return_t result = kIOReturnError;
    QueueAccess::sync(queue, [&] { result = work(); });
    queue->release();
    return result;
}

} // namespace

// The runtime's own two queues: shutdown drains framework before tearing services down, and
// notifications after.
Runtime::Impl::Impl() : notifications(makeQueue("Notifications")), framework(makeQueue("Framework")) { }

Runtime::Impl::~Impl()
{
    for (auto& personality : personalities)
        personality.properties->release();
}

kern_return_t Runtime::Impl::closeClient(IOUserClient* client)
{
    if (!isClient(client))
        return kIOReturnBadArgument;
    // Those who handed the client out hear of its end before it is forgotten.
    terminating(client);
    {
        std::lock_guard lock(mutex);
        // Once out of clients, retainClient no longer finds it, so no new external method or
        // memory call starts on it while it stops.
        std::erase_if(clients, [client](auto& c) { return c.client == client; });
    }
    // Stop's result is what the caller gets; the steps after it run whatever Stop returns.
    kern_return_t result = onDefaultQueue(client, [client] { return client->Stop(client->GetProvider()); });
    unregister(client);
    ServiceCore::leaveRuntime(client);
    {
        std::lock_guard lock(mutex);
        members.erase(client);
    }
    // Drops the reference the runtime kept from NewUserClient in openUserClient.
    client->release();
    return result;
}

kern_return_t Runtime::Impl::terminate(IOService* service)
{
    if (!isMember(service))
        return kIOReturnBadArgument;
    // A user client is a member too; it is closed as a client rather than terminated as a service.
    if (auto* client = OSDynamicCast(IOUserClient, service); client && isClient(client))
        return closeClient(client);

    terminating(service);
    // The service's clients are copied out under the mutex and closed before its Stop, since
    // closeClient takes the mutex itself.
    std::vector<IOUserClient*> itsClients;
    {
        std::lock_guard lock(mutex);
        for (auto& c : clients) {
            if (c.owner == service)
                itsClients.push_back(c.client);
        }
    }
    for (auto* client : itsClients)
        closeClient(client);

    IOService* provider = service->GetProvider();
    kern_return_t result = onDefaultQueue(service, [service, provider] { return service->Stop(provider); });
    // The framework closes a provider that the service left open.
    if (auto* device = OSDynamicCast(IOPCIDevice, provider))
        device->Close(service);
    unregister(service);
    ServiceCore::leaveRuntime(service);

    // Only a service started on a nub holds a runtime reference; its slot is cleared and that
    // reference dropped, while a service on no nub is not released here.
    bool owned = false;
    {
        std::lock_guard lock(mutex);
        members.erase(service);
        for (auto& nub : nubs) {
            if (nub.service == service) {
                nub.service = nullptr;
                owned = true;
            }
        }
    }
    if (owned)
        service->release();
    return result;
}

void Runtime::Impl::shutdown()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Terminations already asked for run first (they take `lifecycle`).
    QueueAccess::sync(framework, [] {});

    {
        // Holding lifecycle keeps the other operations that take it from overlapping the teardown.
        std::lock_guard operation(lifecycle);
        std::vector<IOService*> services;
        std::vector<IOUserClient*> openClients;
        {
            std::lock_guard lock(mutex);
            // Newest nub first, so services are terminated in reverse order of arrival.
            for (auto it = nubs.rbegin(); it != nubs.rend(); ++it) {
                if (it->service)
                    services.push_back(it->service);
            }
            for (auto& c : clients)
                openClients.push_back(c.client);
        }
        for (auto* client : openClients)
            closeClient(client);
        for (auto* service : services)
            terminate(service);

        std::vector<Nub> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(nubs);
            // Every remaining member leaves the runtime and the tables are emptied under the
            // mutex, before the nubs' objects are released outside it.
            shutDown = true;
            for (auto* member : members)
                ServiceCore::leaveRuntime(member);
            members.clear();
            registry.clear();
            observers.clear();
        }
        for (auto& nub : dropped) {
            nub.device->release();
            OSSafeReleaseNULL(nub.parent);
        }
    }

    // Queued notifications run before the queue is released; then threads of queues released from
    // their own thread are joined.
    QueueAccess::sync(notifications, [] {});
    OSSafeReleaseNULL(notifications);
    OSSafeReleaseNULL(framework);
    detail::joinAdoptedQueueThreads();
}

// ---- Runtime

Runtime::Runtime() : mImpl(std::make_shared<Impl>()) { }

Runtime::~Runtime()
{
    mImpl->shutdown();
}

kern_return_t Runtime::loadInfoPlist(const std::string& path)
{
    // A file that cannot be opened gives kIOReturnNotFound; otherwise its whole contents, read in
    // binary mode, go to loadInfoPlistData.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return kIOReturnNotFound;
    std::ostringstream contents;
    contents << file.rdbuf();
    return loadInfoPlistData(contents.str());
}

kern_return_t Runtime::loadInfoPlistData(const std::string& contents)
{
    return mImpl->loadPersonalities(contents);
}

size_t Runtime::personalityCount() const
{
    std::lock_guard lock(mImpl->mutex);
    return mImpl->personalities.size();
}

IOPCIDevice* Runtime::addPciFunction(sim::PciFunction& function, OSDictionary* parentProperties)
{
    std::lock_guard operation(mImpl->lifecycle);
    // Services get only a weak pointer to Impl, so they do not keep it alive.
    std::weak_ptr<Impl> weak = mImpl;

    IOService* parent = nullptr;
    // With parentProperties, an extra parent service carries them, and the device is attached
    // under it.
    if (parentProperties) {
        parent = new IOService;
        parent->init();
        ServiceCore::attach(parent, nullptr, parentProperties, weak);
    }
    auto* device = new IOPCIDevice;
    device->init();
    detail::PciDeviceCore::bind(device, &function);
    ServiceCore::attach(device, parent, nullptr, weak);

    IOService* service = nullptr;
    if (const Impl::Personality* personality = mImpl->bestMatch(device)) {
        // A copy with its own retain on properties, since a later load may grow the personalities
        // table and move the entry while the service starts.
        Impl::Personality chosen = *personality; // the table may grow meanwhile
        chosen.properties->retain();
        service = mImpl->startService(chosen, device);
        chosen.properties->release();
    }
    std::lock_guard lock(mImpl->mutex);
    // A nub is recorded even when nothing matched, with a null service.
    mImpl->nubs.push_back(Impl::Nub { device, parent, service });
    // No extra reference for the caller; the nub holds the device until removePciFunction or
    // shutdown releases it.
    return device;
}

kern_return_t Runtime::removePciFunction(IOPCIDevice* device)
{
    std::lock_guard operation(mImpl->lifecycle);
    IOService* service = nullptr;
    {
        std::lock_guard lock(mImpl->mutex);
        auto it = std::find_if(mImpl->nubs.begin(), mImpl->nubs.end(),
                               [device](auto& nub) { return nub.device == device; });
        if (it == mImpl->nubs.end())
            return kIOReturnBadArgument;
        service = it->service;
    }
    if (service)
        mImpl->terminate(service);
    Impl::Nub nub {};
    {
        std::lock_guard lock(mImpl->mutex);
        // Looked up again rather than reusing the first iterator, because terminate locked the
        // mutex in between.
        auto it = std::find_if(mImpl->nubs.begin(), mImpl->nubs.end(),
                               [device](auto& n) { return n.device == device; });
        nub = *it;
        mImpl->nubs.erase(it);
    }
    // Still set only when terminate returned before clearing it, as for a service that is not a
    // member.
    OSSafeReleaseNULL(nub.service);
    nub.device->release();
    OSSafeReleaseNULL(nub.parent);
    return kIOReturnSuccess;
}

IOService* Runtime::serviceOn(IOPCIDevice* device) const
{
    std::lock_guard lock(mImpl->mutex);
    // The service is null when nothing matched or it was terminated; no reference is added.
    for (auto& nub : mImpl->nubs) {
        if (nub.device == device)
            return nub.service;
    }
    return nullptr;
}

kern_return_t Runtime::openUserClient(IOService* service, uint32_t type, IOUserClient** client)
{
    if (!client)
        return kIOReturnBadArgument;
    *client = nullptr;
    std::lock_guard operation(mImpl->lifecycle);
    if (!mImpl->isMember(service))
        return kIOReturnBadArgument;
    IOUserClient* created = nullptr;
    // NewUserClient runs on the service's Default queue; on failure anything it stored in created
    // is released.
    kern_return_t result = onDefaultQueue(service, [&] { return service->NewUserClient(type, &created); });
    if (result != kIOReturnSuccess) {
        OSSafeReleaseNULL(created);
        return result;
    }
    if (!created)
        return kIOReturnError;
    {
        std::lock_guard lock(mImpl->mutex);
        // The runtime keeps the reference from NewUserClient and hands the same pointer to the
        // caller with no further retain.
        mImpl->clients.push_back(Impl::Client { created, service });
    }
    *client = created;
    return kIOReturnSuccess;
}

kern_return_t Runtime::closeUserClient(IOUserClient* client)
{
    std::lock_guard operation(mImpl->lifecycle);
    return mImpl->closeClient(client);
}

namespace {
// The client with a reference for the caller, when the runtime knows it.
IOUserClient* retainClient(Runtime::Impl& impl, IOUserClient* client)
{
    std::lock_guard lock(impl.mutex);
    for (auto& c : impl.clients) {
        if (c.client == client) {
            // This reference keeps the client alive through the call even if it is closed
            // meanwhile.
            client->retain();
            return client;
        }
    }
    return nullptr;
}
} // namespace

kern_return_t Runtime::callExternalMethod(IOUserClient* client, uint64_t selector,
                                          IOUserClientMethodArguments* arguments)
{
    if (!arguments || !retainClient(*mImpl, client))
        return kIOReturnBadArgument;
    arguments->selector = selector;
    // The room is saved and restored, so a method that changes structureOutputMaximumSize cannot
    // widen the limit checked below.
    const uint64_t room = arguments->structureOutputMaximumSize;
    kern_return_t result = onDefaultQueue(
        client, [&] { return client->ExternalMethod(selector, arguments, nullptr, nullptr, nullptr); });
    client->release();
    arguments->structureOutputMaximumSize = room;
    // An answer that does not fit the caller's room reaches nobody.
    if (arguments->structureOutput && arguments->structureOutput->getLength() > room) {
        // With room 16 and a 20-byte structureOutput, the output is released and a successful
        // result becomes kIOReturnBadArgument; a failing result is kept.
        OSSafeReleaseNULL(arguments->structureOutput);
        if (result == kIOReturnSuccess)
            result = kIOReturnBadArgument;
    }
    return result;
}

kern_return_t Runtime::callMethod(IOUserClient* client, uint64_t selector, MethodCall& call)
{
    IOUserClientMethodArguments arguments {};
    arguments.version = 2;
    arguments.scalarInput = call.scalarInput.empty() ? nullptr : call.scalarInput.data();
    arguments.scalarInputCount = uint32_t(call.scalarInput.size());
    if (!call.structureInput.empty())
        arguments.structureInput = OSData::withBytes(call.structureInput.data(), call.structureInput.size());
    arguments.structureInputDescriptor = call.structureInputDescriptor;
    std::vector<uint64_t> scalars(call.scalarOutputCount, 0);
    arguments.scalarOutput = scalars.empty() ? nullptr : scalars.data();
    arguments.scalarOutputCount = call.scalarOutputCount;
    arguments.structureOutputDescriptor = call.structureOutputDescriptor;
    arguments.structureOutputMaximumSize = call.structureOutputMaximumSize;
    // With an output descriptor, its length replaces structureOutputMaximumSize as the limit.
    if (call.structureOutputDescriptor) // the caller's buffer itself
        call.structureOutputDescriptor->GetLength(&arguments.structureOutputMaximumSize);

    kern_return_t result = callExternalMethod(client, selector, &arguments);

    // The method may lower scalarOutputCount, and a count above the vector's size is clipped: with
    // 4 requested and 2 reported, two values are copied.
    call.scalarOutput.assign(scalars.begin(),
                             scalars.begin() + std::min<size_t>(arguments.scalarOutputCount, scalars.size()));
    call.structureOutput.clear();
    if (arguments.structureOutput) {
        auto* bytes = static_cast<const uint8_t*>(arguments.structureOutput->getBytesNoCopy());
        if (bytes)
            call.structureOutput.assign(bytes, bytes + arguments.structureOutput->getLength());
        arguments.structureOutput->release();
    }
    OSSafeReleaseNULL(arguments.structureInput);
    return result;
}

kern_return_t Runtime::copyClientMemory(IOUserClient* client, uint64_t type, uint64_t* options,
                                        IOMemoryDescriptor** memory)
{
    if (!memory || !retainClient(*mImpl, client))
        return kIOReturnBadArgument;
    *memory = nullptr;
    // A null options pointer is replaced by a local zero, so the method always has somewhere to
    // write options.
    uint64_t localOptions = 0;
    uint64_t* opts = options ? options : &localOptions;
    kern_return_t result =
        onDefaultQueue(client, [&] { return client->CopyClientMemoryForType(type, opts, memory); });
    client->release();
    return result;
}

kern_return_t Runtime::setPowerState(IOService* service, uint32_t powerFlags)
{
    std::lock_guard operation(mImpl->lifecycle);
    if (!mImpl->isMember(service))
        return kIOReturnBadArgument;
    // Runs under lifecycle, so it cannot overlap a termination or a user-client opening.
    return onDefaultQueue(service, [&] { return service->SetPowerState(powerFlags); });
}

kern_return_t Runtime::terminateService(IOService* service)
{
    std::lock_guard operation(mImpl->lifecycle);
    // lifecycle is taken here, since Impl::terminate takes only the mutex and is also called from
    // shutdown and removePciFunction, which already hold lifecycle.
    return mImpl->terminate(service);
}

} // namespace driverkit
