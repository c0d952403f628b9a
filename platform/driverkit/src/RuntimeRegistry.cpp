// The runtime's registry of services, its observers, and the hooks through
// which services reach their runtime.
#include "RuntimeImpl.h"

#include <algorithm>

#include "QueueState.h"
#include "ServiceCore.h"

namespace driverkit {

using detail::QueueAccess;

namespace detail {

// These forwarders are how a service reaches its runtime's registry.
void serviceAttached(Runtime::Impl& runtime, IOService* service)
{
    runtime.attached(service);
}

void serviceRegistered(Runtime::Impl& runtime, IOService* service)
{
    runtime.registered(service);
}

void terminationRequested(Runtime::Impl& runtime, IOService* service)
{
    runtime.terminationRequested(service);
}

void serviceDestroyed(Runtime::Impl& runtime, IOService* service)
{
    runtime.destroyed(service);
}

} // namespace detail

std::string Runtime::serviceName(const IOService* service)
{
    const OSMetaClass* metaClass = service ? service->getMetaClass() : nullptr;
    // A null service or one without a metaclass gets the empty name.
    return metaClass ? metaClass->getClassName() : "";
}

void Runtime::Impl::attached(IOService* service)
{
    std::lock_guard lock(mutex);
    // After shutdown, services are no longer tracked, so registered() ignores them later.
    if (!shutDown)
        members.insert(service);
}

void Runtime::Impl::registered(IOService* service)
{
    std::lock_guard lock(mutex);
    // Only members enter the registry. Each registration observer whose name equals the class name
    // gets its own notification.
    if (shutDown || !members.count(service))
        return;
    registry.push_back(service);
    const std::string name = Runtime::serviceName(service);
    for (auto& [id, observer] : observers) {
        if (!observer.termination && observer.name == name)
            queueNotification(id, service);
    }
}

void Runtime::Impl::destroyed(IOService* service)
{
    std::lock_guard lock(mutex);
    members.erase(service);
    // std::erase removes every occurrence, so no table keeps the pointer afterwards.
    std::erase(registry, service);
}

void Runtime::Impl::unregister(IOService* service)
{
    std::lock_guard lock(mutex);
    auto it = std::find(registry.begin(), registry.end(), service);
    // Unregistering a service that is not in the registry does nothing, so termination observers
    // hear about each registration at most once.
    if (it == registry.end())
        return;
    registry.erase(it);
    const std::string name = Runtime::serviceName(service);
    for (auto& [id, observer] : observers) {
        if (observer.termination && observer.name == name)
            queueNotification(id, service);
    }
}

void Runtime::Impl::terminationRequested(IOService* service)
{
    std::lock_guard lock(mutex);
    if (stopping || !members.count(service))
        return;
    // The retain keeps the service alive until the asynchronous block runs. The block releases it
    // whether or not the runtime still exists.
    service->retain();
    std::weak_ptr<Impl> weak = weak_from_this();
    QueueAccess::async(framework, [weak, service] {
        if (auto self = weak.lock()) {
            // The block takes `lifecycle`, as terminate and closeClient require. A user client
            // listed in `clients` is closed instead of terminated.
            std::lock_guard operation(self->lifecycle);
            auto* client = OSDynamicCast(IOUserClient, service);
            if (client && self->isClient(client))
                self->closeClient(client);
            else
                self->terminate(service);
        }
        service->release();
    });
}

void Runtime::Impl::queueNotification(uint64_t id, IOService* service)
{
    service->retain();
    // The counter is raised before queuing so that drainNotifications notices the new block.
    ++notificationsQueued;
    std::weak_ptr<Impl> weak = weak_from_this();
    QueueAccess::async(notifications, [weak, id, service] {
        ServiceObserver function;
        // The observer is looked up at delivery time, so one removed after queuing is skipped. The
        // function is copied so it runs without `mutex` and can call back into the runtime.
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex);
            auto it = self->observers.find(id);
            if (it != self->observers.end())
                function = it->second.function;
        }
        if (function)
            function(service);
        service->release();
    });
}

uint64_t Runtime::Impl::addObserver(const std::string& name, bool termination, ServiceObserver observer)
{
    std::lock_guard lock(mutex);
    uint64_t id = nextObserverId++;
    observers[id] = Observer { name, termination, std::move(observer) };
    // Registration observers learn at once of matching services already registered, in
    // registration order. Termination observers hear only about later unregisters.
    if (!termination) {
        for (auto* service : registry) {
            if (Runtime::serviceName(service) == name)
                queueNotification(id, service);
        }
    }
    return id;
}

void Runtime::Impl::removeObserver(uint64_t id)
{
    {
        std::lock_guard lock(mutex);
        observers.erase(id);
    }
    // Let a call that is already under way finish.
    QueueAccess::sync(notifications, [] {});
}

bool Runtime::Impl::isMember(IOService* service) const
{
    std::lock_guard lock(mutex);
    return service && !shutDown && members.count(service);
}

void Runtime::Impl::terminating(IOService* service)
{
    TerminationHook hook;
    {
        std::lock_guard lock(mutex);
        // The hook is copied under the mutex and called outside it, so it may take the mutex
        // itself without deadlocking.
        hook = terminationHook;
    }
    if (hook)
        hook(service);
}

bool Runtime::Impl::isClient(IOUserClient* client) const
{
    std::lock_guard lock(mutex);
    return std::any_of(clients.begin(), clients.end(), [client](auto& c) { return c.client == client; });
}

std::vector<IOService*> Runtime::registeredServices(const std::string& name) const
{
    std::lock_guard lock(mImpl->mutex);
    std::vector<IOService*> found;
    for (auto* service : mImpl->registry) {
        if (serviceName(service) == name)
            found.push_back(service);
    }
    return found;
}

uint64_t Runtime::observeRegistration(const std::string& name, ServiceObserver observer)
{
    return mImpl->addObserver(name, false, std::move(observer));
}

uint64_t Runtime::observeTermination(const std::string& name, ServiceObserver observer)
{
    return mImpl->addObserver(name, true, std::move(observer));
}

void Runtime::setTerminationHook(TerminationHook hook)
{
    std::lock_guard lock(mImpl->mutex);
    mImpl->terminationHook = std::move(hook);
}

void Runtime::removeObserver(uint64_t id)
{
    mImpl->removeObserver(id);
}

void Runtime::drainNotifications()
{
    // Notifications can queue further notifications (an observer that opens
    // a client that registers): drain until a pass queued nothing new.
    for (;;) {
        // For example, 3 are queued, and the pass runs an observer that queues one more; the count
        // is now 4, which differs from 3, so the loop drains again.
        uint64_t queued = mImpl->notificationsQueued.load();
        QueueAccess::sync(mImpl->notifications, [] {});
        if (mImpl->notificationsQueued.load() == queued)
            break;
    }
}

} // namespace driverkit
