/*
 * Keeps the machine's service records, notification subscriptions and user-client connections in
 * three tables guarded by one mutex. Runtime observers feed serviceRegistered, serviceTerminating
 * and serviceTerminated; client requests query and change the tables through the other methods.
 * Any work that releases objects, closes clients or sends events is gathered under the lock and
 * carried out after it is dropped. Service records stay in mServices after termination, marked not
 * alive, so an old id can be told apart from an unknown one.
 */
#include "Registry.h"

#include "Wire.h"

#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKitStandIn/Runtime.h>

#include <algorithm>

namespace machine {

// Releases the service references still held and disposes of every connection without asking a
// runtime to close its client.
Registry::~Registry()
{
    for (auto& record : mServices)
        if (record.service)
            record.service->release();
    for (auto& [id, connection] : mConnections)
        dispose(connection, false);
}

// Empty name and class match nothing. A class of IOService or IORegistryEntry matches any record.
// For example, {name "A", class "IOService"} matches only records named A.
bool Registry::matches(const ServiceRecord& record, const proto::Matching& matching)
{
    if (matching.name.empty() && matching.className.empty())
        return false;
    if (!matching.name.empty() && matching.name != record.name)
        return false;
    if (!matching.className.empty() && matching.className != record.className && matching.className != "IOService"
        && matching.className != "IORegistryEntry")
        return false;
    return true;
}

// Runs without the lock. Events whose session has already gone are dropped silently.
void Registry::deliver(const std::vector<Event>& events)
{
    for (const auto& event : events)
        if (auto sink = event.sink.lock())
            sink->sendEvent(proto::MsgType::EventService, event.payload);
}

// Closes the client only when asked and while its runtime still exists; its reference and every
// mapping reference are dropped either way.
void Registry::dispose(Connection& connection, bool close)
{
    auto runtime = connection.runtime.lock();
    if (connection.client) {
        if (close && runtime)
            runtime->closeUserClient(connection.client);
        connection.client->release();
        connection.client = nullptr;
    }
    for (auto& [id, memory] : connection.mappings)
        memory->release();
    connection.mappings.clear();
}

void Registry::serviceRegistered(IOService* service, const std::shared_ptr<driverkit::Runtime>& runtime,
                                 const ServiceOrigin& origin)
{
    std::vector<Event> events;
    {
        std::lock_guard lock(mMutex);
        for (const auto& record : mServices)
            if (record.service == service) // known already (it is retained, so the same object)
                return;
        ServiceRecord record;
        // Ids only increase, so an id is not given to a second service.
        record.id = mNextServiceId++;
        service->retain();
        record.service = service;
        record.name = driverkit::Runtime::serviceName(service);
        // The class is recorded as the service's name, so a class match compares against that
        // name.
        record.className = record.name;
        record.runtime = runtime;
        record.origin = origin;
        // Each arrival event carries the notification id and then the service id as u64, and is
        // sent once the lock is released.
        for (const auto& s : mSubscriptions) {
            if (s.arrival && matches(record, s.matching)) {
                wire::Writer w;
                w.u64(s.notificationId);
                w.u64(record.id);
                events.push_back({ s.sink, w.take() });
            }
        }
        mServices.push_back(std::move(record));
    }
    deliver(events);
}

// Requires mMutex. serviceId stays 0 when no live record holds `service`, and then only
// connections whose client is `service` itself are taken.
void Registry::detach(IOService* service, std::vector<IOUserClient*>& clients)
{
    uint64_t serviceId = 0;
    for (auto& record : mServices) {
        if (record.alive && record.service == service) {
            record.alive = false;
            serviceId = record.id;
        }
    }
    for (auto& [id, connection] : mConnections) {
        if (!connection.client)
            continue;
        // Taking the client leaves the connection in place with a null client, which is what makes
        // later calls answer kIOReturnNotAttached.
        if ((serviceId && connection.serviceId == serviceId) || connection.client == service) {
            clients.push_back(connection.client);
            connection.client = nullptr;
        }
    }
}

void Registry::serviceTerminating(IOService* service)
{
    // Releases happen outside the lock so that no runtime object is touched while it is held.
    std::vector<IOUserClient*> clients;
    {
        std::lock_guard lock(mMutex);
        detach(service, clients);
    }
    // The runtime still holds its own references: these only drop ours.
    for (auto* client : clients)
        client->release();
}

void Registry::serviceTerminated(IOService* service)
{
    std::vector<Event> events;
    std::vector<IOUserClient*> clients;
    IOService* released = nullptr;
    {
        std::lock_guard lock(mMutex);
        // When serviceTerminating already ran, the record is no longer alive and the clients are
        // null, so nothing more is taken.
        detach(service, clients); // when the termination began unheard
        // Matches by pointer, dead records included. Clearing the pointer below means the
        // reference is released once and a repeated call finds nothing.
        auto it = std::find_if(mServices.begin(), mServices.end(),
                               [service](const ServiceRecord& r) { return r.service == service; });
        if (it != mServices.end()) {
            released = it->service;
            it->service = nullptr;
            for (const auto& s : mSubscriptions) {
                // Terminated events go only to subscriptions registered as non-arrival, with the
                // same payload layout as arrivals.
                if (!s.arrival && matches(*it, s.matching)) {
                    wire::Writer w;
                    w.u64(s.notificationId);
                    w.u64(it->id);
                    events.push_back({ s.sink, w.take() });
                }
            }
        }
    }
    for (auto* client : clients)
        client->release();
    if (released)
        released->release();
    deliver(events);
}

// Gone services are left out, although their records remain.
std::vector<uint64_t> Registry::match(const proto::Matching& matching) const
{
    std::lock_guard lock(mMutex);
    std::vector<uint64_t> ids;
    for (const auto& record : mServices)
        if (record.alive && matches(record, matching))
            ids.push_back(record.id);
    return ids;
}

// Answers for gone services too, with alive false. `info` is untouched when the id is unknown.
bool Registry::info(uint64_t id, ServiceInfo* info) const
{
    std::lock_guard lock(mMutex);
    for (const auto& record : mServices) {
        if (record.id == id) {
            info->name = record.name;
            info->className = record.className;
            info->alive = record.alive;
            return true;
        }
    }
    return false;
}

// kIOReturnNoDevice also covers a live record whose runtime has been destroyed. On success the
// caller owns one service reference.
kern_return_t Registry::lookup(uint64_t id, IOService** service, std::shared_ptr<driverkit::Runtime>* runtime) const
{
    std::lock_guard lock(mMutex);
    for (const auto& record : mServices) {
        if (record.id != id)
            continue;
        auto owner = record.runtime.lock();
        if (!record.alive || !owner)
            return kIOReturnNoDevice;
        record.service->retain();
        *service = record.service;
        *runtime = std::move(owner);
        return kIOReturnSuccess;
    }
    return kIOReturnBadArgument;
}

// An unknown id gives false.
bool Registry::mayOpenUserClients(uint64_t id, const codesign::Entitlements& process) const
{
    std::lock_guard lock(mMutex);
    for (const auto& record : mServices)
        if (record.id == id)
            return codesign::mayOpenUserClients(process, record.origin.extension, record.origin.entitlements);
    return false;
}

// A second notification with the same id in the same session is refused. `existing` stays empty
// for a terminated notification. `sink` must be non-null.
kern_return_t Registry::subscribe(const std::shared_ptr<EventSink>& sink, uint64_t notificationId, bool arrival,
                                  const proto::Matching& matching, std::vector<uint64_t>* existing)
{
    std::lock_guard lock(mMutex);
    for (const auto& s : mSubscriptions)
        if (s.sessionId == sink->sessionId() && s.notificationId == notificationId)
            return kIOReturnBadArgument;
    Subscription s;
    s.sink = sink;
    s.sessionId = sink->sessionId();
    s.notificationId = notificationId;
    s.arrival = arrival;
    s.matching = matching;
    mSubscriptions.push_back(std::move(s));
    // Filled under the same lock that registers the subscription, so a service registered later is
    // reported as an event rather than missed.
    existing->clear();
    if (arrival)
        for (const auto& record : mServices)
            if (record.alive && matches(record, matching))
                existing->push_back(record.id);
    return kIOReturnSuccess;
}

kern_return_t Registry::unsubscribe(uint64_t sessionId, uint64_t notificationId)
{
    std::lock_guard lock(mMutex);
    auto it = std::find_if(mSubscriptions.begin(), mSubscriptions.end(), [&](const Subscription& s) {
        return s.sessionId == sessionId && s.notificationId == notificationId;
    });
    if (it == mSubscriptions.end())
        return kIOReturnBadArgument;
    mSubscriptions.erase(it);
    return kIOReturnSuccess;
}

// An id is handed out even for a stale client; that connection answers kIOReturnNotAttached until
// the session closes it.
uint64_t Registry::addConnection(uint64_t sessionId, uint64_t serviceId, IOUserClient* client,
                                 const std::shared_ptr<driverkit::Runtime>& runtime)
{
    IOUserClient* stale = nullptr;
    uint64_t id;
    {
        std::lock_guard lock(mMutex);
        id = mNextConnectionId++;
        Connection& c = mConnections[id];
        c.sessionId = sessionId;
        c.serviceId = serviceId;
        c.client = client;
        c.runtime = runtime;
        // A service that went away while the client was being opened has
        // closed the client already.
        auto service = std::find_if(mServices.begin(), mServices.end(),
                                    [&](const ServiceRecord& r) { return r.id == serviceId; });
        if (service == mServices.end() || !service->alive) {
            stale = c.client;
            c.client = nullptr;
        }
    }
    // The extra reference is dropped outside the lock.
    if (stale)
        stale->release();
    return id;
}

// A connection of another session answers kIOReturnBadArgument, the same as a missing one.
kern_return_t Registry::connection(uint64_t sessionId, uint64_t connectionId, IOUserClient** client,
                                   std::shared_ptr<driverkit::Runtime>* runtime) const
{
    std::lock_guard lock(mMutex);
    auto it = mConnections.find(connectionId);
    if (it == mConnections.end() || it->second.sessionId != sessionId)
        return kIOReturnBadArgument;
    auto owner = it->second.runtime.lock();
    if (!it->second.client || !owner)
        return kIOReturnNotAttached;
    it->second.client->retain();
    *client = it->second.client;
    *runtime = std::move(owner);
    return kIOReturnSuccess;
}

bool Registry::detached(uint64_t sessionId, uint64_t connectionId) const
{
    std::lock_guard lock(mMutex);
    auto it = mConnections.find(connectionId);
    return it != mConnections.end() && it->second.sessionId == sessionId && !it->second.client;
}

// `memory` is released on failure too, because its reference was taken over either way. Map ids
// count from 1 within each connection.
kern_return_t Registry::addMapping(uint64_t sessionId, uint64_t connectionId, IOMemoryDescriptor* memory, uint64_t* mapId)
{
    std::lock_guard lock(mMutex);
    auto it = mConnections.find(connectionId);
    if (it == mConnections.end() || it->second.sessionId != sessionId) {
        memory->release();
        return kIOReturnBadArgument;
    }
    *mapId = it->second.nextMapId++;
    it->second.mappings[*mapId] = memory;
    return kIOReturnSuccess;
}

kern_return_t Registry::removeMapping(uint64_t sessionId, uint64_t connectionId, uint64_t mapId)
{
    IOMemoryDescriptor* memory = nullptr;
    {
        std::lock_guard lock(mMutex);
        auto it = mConnections.find(connectionId);
        if (it == mConnections.end() || it->second.sessionId != sessionId)
            return kIOReturnBadArgument;
        auto m = it->second.mappings.find(mapId);
        if (m == it->second.mappings.end())
            return kIOReturnBadArgument;
        memory = m->second;
        it->second.mappings.erase(m);
    }
    // Released only after the lock is dropped.
    memory->release();
    return kIOReturnSuccess;
}

// The connection is moved out and erased under the lock; dispose then closes its client only if
// the client is still attached.
kern_return_t Registry::closeConnection(uint64_t sessionId, uint64_t connectionId)
{
    Connection removed;
    {
        std::lock_guard lock(mMutex);
        auto it = mConnections.find(connectionId);
        if (it == mConnections.end() || it->second.sessionId != sessionId)
            return kIOReturnBadArgument;
        removed = std::move(it->second);
        mConnections.erase(it);
    }
    dispose(removed, true);
    return kIOReturnSuccess;
}

// Connections are collected under the lock and disposed one by one afterwards, each closing its
// client if it is still attached.
void Registry::sessionEnded(uint64_t sessionId)
{
    std::vector<Connection> removed;
    {
        std::lock_guard lock(mMutex);
        std::erase_if(mSubscriptions, [&](const Subscription& s) { return s.sessionId == sessionId; });
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            if (it->second.sessionId == sessionId) {
                removed.push_back(std::move(it->second));
                it = mConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : removed)
        dispose(connection, true);
}

size_t Registry::connectionCount() const
{
    std::lock_guard lock(mMutex);
    return mConnections.size();
}

std::vector<std::pair<uint64_t, std::string>> Registry::liveServices() const
{
    std::lock_guard lock(mMutex);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& record : mServices)
        if (record.alive)
            out.emplace_back(record.id, record.name);
    return out;
}

} // namespace machine
