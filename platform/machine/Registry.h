// The machine's I/O registry as its clients see it: the driver services with
// their ids, the clients' matching notifications and their user-client
// connections with the memory they mapped.
//
// Service ids are never reused, so a client holding the id of a service that
// has gone is told so (kIOReturnNoDevice) instead of reaching another one.
// A terminated service's connections stay known until their client closes
// them; calls on them answer kIOReturnNotAttached. The registry hears of a
// termination twice: as it begins, before the runtime closes the service's
// clients (its connections are detached then, so that no request can reach
// a client the runtime has forgotten without the connection saying so), and
// once it is done (the terminated notifications go out then).
//
// No runtime call is made while the registry's lock is held: callers get
// retained objects and a reference to the runtime they belong to.
#pragma once

#include "Entitlements.h"
#include "EventSink.h"
#include "Messages.h"

#include <DriverKit/IOReturn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IOMemoryDescriptor;
class IOService;
class IOUserClient;

namespace driverkit {
class Runtime;
}

namespace machine {

class Registry {
public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- From the runtime's termination hook, on the terminating thread: a
    // service (or a user client) is going. Its connections answer
    // kIOReturnNotAttached from now on.
    void serviceTerminating(IOService* service);
    // ---- From the runtime's observers (its notification queue).
    // The driver extension a service runs in.
    struct ServiceOrigin {
        std::string extension; // its bundle identifier
        codesign::Entitlements entitlements;
    };
    void serviceRegistered(IOService* service, const std::shared_ptr<driverkit::Runtime>& runtime,
                           const ServiceOrigin& origin);
    void serviceTerminated(IOService* service);

    // ---- Services
    std::vector<uint64_t> match(const proto::Matching& matching) const;
    struct ServiceInfo {
        std::string name;
        std::string className;
        bool alive = false;
    };
    bool info(uint64_t id, ServiceInfo* info) const;
    // A live service, retained for the caller, with its runtime.
    // kIOReturnNoDevice when it has gone, kIOReturnBadArgument when unknown.
    kern_return_t lookup(uint64_t id, IOService** service, std::shared_ptr<driverkit::Runtime>* runtime) const;
    // Whether a process so entitled may open the service's user clients:
    // its extension allows any process, or the process names the extension.
    bool mayOpenUserClients(uint64_t id, const codesign::Entitlements& process) const;

    // ---- Notifications
    // Registers a notification of `sink`; `existing` receives the live
    // matching services for an arrival notification.
    kern_return_t subscribe(const std::shared_ptr<EventSink>& sink, uint64_t notificationId, bool arrival,
                  const proto::Matching& matching, std::vector<uint64_t>* existing);
    kern_return_t unsubscribe(uint64_t sessionId, uint64_t notificationId);

    // ---- Connections
    // Takes over the caller's reference to `client`.
    uint64_t addConnection(uint64_t sessionId, uint64_t serviceId, IOUserClient* client,
                           const std::shared_ptr<driverkit::Runtime>& runtime);
    // The connection's client, retained for the caller, with its runtime.
    // kIOReturnNotAttached when its service has gone, kIOReturnBadArgument
    // when the session has no such connection.
    kern_return_t connection(uint64_t sessionId, uint64_t connectionId, IOUserClient** client,
                   std::shared_ptr<driverkit::Runtime>* runtime) const;
    // True when the connection exists and its service has gone.
    bool detached(uint64_t sessionId, uint64_t connectionId) const;
    // Takes over the caller's reference to `memory`.
    kern_return_t addMapping(uint64_t sessionId, uint64_t connectionId, IOMemoryDescriptor* memory, uint64_t* mapId);
    kern_return_t removeMapping(uint64_t sessionId, uint64_t connectionId, uint64_t mapId);
    // Closes the client (when its service still runs) and releases its mappings.
    kern_return_t closeConnection(uint64_t sessionId, uint64_t connectionId);
    // Everything the session had: notifications and connections.
    void sessionEnded(uint64_t sessionId);

    // What tests and the control command report.
    size_t connectionCount() const;
    std::vector<std::pair<uint64_t, std::string>> liveServices() const;

private:
    struct ServiceRecord {
        uint64_t id = 0;
        IOService* service = nullptr; // retained until its termination is done
        std::string name;
        std::string className;
        bool alive = true;
        std::weak_ptr<driverkit::Runtime> runtime;
        ServiceOrigin origin;
    };
    struct Subscription {
        std::weak_ptr<EventSink> sink;
        uint64_t sessionId = 0;
        uint64_t notificationId = 0;
        bool arrival = true;
        proto::Matching matching;
    };
    struct Connection {
        uint64_t sessionId = 0;
        uint64_t serviceId = 0;
        IOUserClient* client = nullptr; // retained; null once its service has gone
        std::weak_ptr<driverkit::Runtime> runtime;
        std::map<uint64_t, IOMemoryDescriptor*> mappings; // retained
        uint64_t nextMapId = 1;
    };
    struct Event {
        std::weak_ptr<EventSink> sink;
        std::vector<uint8_t> payload;
    };

    static bool matches(const ServiceRecord& record, const proto::Matching& matching);
    // With mMutex held: marks the record gone and takes the clients of its
    // connections (and of any connection to `service` itself) into `clients`.
    void detach(IOService* service, std::vector<IOUserClient*>& clients);
    void deliver(const std::vector<Event>& events);
    // Releases what a removed connection held; closes its client when asked.
    static void dispose(Connection& connection, bool close);

    mutable std::mutex mMutex;
    std::vector<ServiceRecord> mServices; // registration order
    uint64_t mNextServiceId = 0x100000001ull;
    std::vector<Subscription> mSubscriptions;
    std::map<uint64_t, Connection> mConnections;
    uint64_t mNextConnectionId = 1;
};

} // namespace machine
