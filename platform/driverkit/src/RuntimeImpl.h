// The state of a driverkit::Runtime, shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

namespace driverkit {

struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
    struct Personality {
        std::string name;
        OSDictionary* properties; // retained
        uint64_t probeScore;
    };
    struct Nub {
        IOPCIDevice* device; // retained
        IOService* parent;   // retained; null without parent properties
        IOService* service;  // retained; null when nothing matched or Start failed
    };
    struct Client {
        IOUserClient* client; // retained
        IOService* owner;     // the service it was opened on
    };
    struct Observer {
        std::string name;
        bool termination;
        ServiceObserver function;
    };

    Impl();
    ~Impl();

    // ---- Personalities and matching (RuntimePersonalities.cpp)
    kern_return_t loadPersonalities(const std::string& contents);
    const Personality* bestMatch(IOPCIDevice* device) const;
    // Makes, attaches and starts the personality's class on `device`
    // (Start on the service's queue); null when that fails.
    IOService* startService(const Personality& personality, IOPCIDevice* device);

    // ---- Lifecycle (Runtime.cpp); callers hold `lifecycle`.
    kern_return_t terminate(IOService* service);
    kern_return_t closeClient(IOUserClient* client);
    void shutdown();

    // ---- Registry and notifications (RuntimeRegistry.cpp)
    void attached(IOService* service);
    void registered(IOService* service);
    void destroyed(IOService* service);
    // Removes `service` from the registry and tells the termination observers.
    void unregister(IOService* service);
    void terminationRequested(IOService* service);
    uint64_t addObserver(const std::string& name, bool termination, ServiceObserver observer);
    void removeObserver(uint64_t id);
    // With `mutex` held: delivers `service` (retained until delivered) to observer `id`.
    void queueNotification(uint64_t id, IOService* service);
    bool isMember(IOService* service) const;
    bool isClient(IOUserClient* client) const;
    // Runs the termination hook (without `mutex` held).
    void terminating(IOService* service);

    // Serialises the framework's lifecycle operations (start, terminate,
    // open, close, power). Method calls on clients do not take it.
    std::recursive_mutex lifecycle;

    // Guards every table below.
    mutable std::mutex mutex;
    bool stopping = false;  // no further asynchronous terminations
    bool shutDown = false;  // the runtime is gone: hooks do nothing
    std::vector<Personality> personalities;
    std::vector<Nub> nubs;
    std::set<IOService*> members;       // every service attached to this runtime
    std::vector<IOService*> registry;   // registered members, in registration order
    std::vector<Client> clients;
    std::map<uint64_t, Observer> observers;
    uint64_t nextObserverId = 1;
    TerminationHook terminationHook;

    std::atomic<uint64_t> notificationsQueued { 0 };
    IODispatchQueue* notifications = nullptr; // observers run here
    IODispatchQueue* framework = nullptr;     // asynchronous terminations run here
};

} // namespace driverkit
