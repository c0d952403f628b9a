// Stand-in only: what the operating system does around a driver extension.
//
// A Runtime loads an extension's Info.plist, publishes PCI nubs for
// sim::PciFunction objects, matches the extension's personalities against
// them and starts the matching services, keeps the registry of registered
// services with observers, and opens, calls and closes user clients.
//
// Every framework call into a service runs on that service's "Default"
// queue (Start, Stop, SetPowerState, NewUserClient), every call into a user
// client on the client's own "Default" queue (ExternalMethod,
// CopyClientMemoryForType, Stop). The calling thread waits for the result.
//
// Pointers handed out (nubs, services, user clients) are owned by the
// runtime and stay valid until the object is removed, terminated or closed;
// retain one to keep it longer. Functions given an object the runtime does
// not know answer kIOReturnBadArgument. Destroying the runtime terminates
// every service and ends every queue thread it started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <DriverKit/IOReturn.h>

namespace sim {
class PciFunction;
}

class IOMemoryDescriptor;
class IOPCIDevice;
class IOService;
class IOUserClient;
class OSDictionary;
struct IOUserClientMethodArguments;

namespace driverkit {

// One external-method call in the shape a client program makes it.
struct MethodCall {
    std::vector<uint64_t> scalarInput;
    std::vector<uint8_t> structureInput;             // passed as OSData when not empty
    IOMemoryDescriptor* structureInputDescriptor = nullptr;
    uint32_t scalarOutputCount = 0;                  // room offered for scalar results
    uint64_t structureOutputMaximumSize = 0;         // room offered for structure results
    IOMemoryDescriptor* structureOutputDescriptor = nullptr; // its length is then the room

    // Results: the scalars the method returned (its final scalarOutputCount)
    // and the bytes of the OSData it answered with (none when they exceed the
    // room: the call then answers kIOReturnBadArgument).
    std::vector<uint64_t> scalarOutput;
    std::vector<uint8_t> structureOutput;
};

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // ---- The extension
    // Loads the personalities ("IOKitPersonalities") of an Info.plist, XML or
    // binary. kIOReturnNotFound for a missing file, kIOReturnBadArgument for
    // one that is not a property list dictionary. Personalities add up.
    kern_return_t loadInfoPlist(const std::string& path);
    kern_return_t loadInfoPlistData(const std::string& contents);
    size_t personalityCount() const;

    // ---- The PCI bus
    // Publishes a nub for `function` and starts the service of the first
    // personality that matches it ("IOProviderClass" IOPCIDevice and an
    // "IOPCIMatch" list of "0xDDDDVVVV&0xMMMMMMMM" entries against
    // device << 16 | vendor; a higher "IOProbeScore" wins, then file order).
    // With `parentProperties` the nub gets a provider holding them (as a
    // Thunderbolt tunnel does: "Tunnel Endpoint GUID", ...). `function` must
    // outlive the nub. Returns the nub.
    IOPCIDevice* addPciFunction(sim::PciFunction& function, OSDictionary* parentProperties = nullptr);
    // The device goes away: terminates its service, then drops the nub.
    kern_return_t removePciFunction(IOPCIDevice* device);
    // The service started on `device`, or null (no match, or Start failed).
    IOService* serviceOn(IOPCIDevice* device) const;

    // ---- The registry (services that called RegisterService, by class name)
    std::vector<IOService*> registeredServices(const std::string& name) const;
    // The registry name of a service: its class name.
    static std::string serviceName(const IOService* service);

    // Observers run one at a time on the runtime's notification queue, in
    // event order, with the service retained for the call. A registration
    // observer is also told of the services registered before it was added.
    using ServiceObserver = std::function<void(IOService* service)>;
    uint64_t observeRegistration(const std::string& name, ServiceObserver observer);
    uint64_t observeTermination(const std::string& name, ServiceObserver observer);
    // No call of the observer starts after this returns.
    void removeObserver(uint64_t id);
    // Waits until every notification queued so far has been delivered.
    void drainNotifications();
    // Called on the terminating thread as a termination begins (a service's,
    // or a user client's close), while the runtime still knows the object:
    // for a service before its clients are closed and before its Stop. Lets
    // whoever hands the runtime's objects to others mark them gone before the
    // runtime forgets them. It runs inside the runtime's lifecycle
    // operations: it must not open, close or terminate anything.
    using TerminationHook = std::function<void(IOService* service)>;
    void setTerminationHook(TerminationHook hook);

    // ---- Services and user clients
    // NewUserClient on the service's queue; the new client belongs to the
    // runtime until closeUserClient (or its service's termination).
    kern_return_t openUserClient(IOService* service, uint32_t type, IOUserClient** client);
    // Stop on the client's queue, then the runtime's reference is released.
    kern_return_t closeUserClient(IOUserClient* client);
    // ExternalMethod on the client's queue (arguments->selector is set to
    // `selector`). arguments->structureOutputMaximumSize is the caller's room
    // for structure output: the method may read it, and what it leaves there
    // is ignored. An OSData answer longer than the room is released (no
    // structureOutput) and a successful call answers kIOReturnBadArgument.
    kern_return_t callExternalMethod(IOUserClient* client, uint64_t selector, IOUserClientMethodArguments* arguments);
    kern_return_t callMethod(IOUserClient* client, uint64_t selector, MethodCall& call);
    // CopyClientMemoryForType on the client's queue; *memory holds one
    // reference for the caller, who releases it when done with the mapping.
    kern_return_t copyClientMemory(IOUserClient* client, uint64_t type, uint64_t* options, IOMemoryDescriptor** memory);
    // SetPowerState on the service's queue.
    kern_return_t setPowerState(IOService* service, uint32_t powerFlags);
    // Closes the service's user clients, runs Stop on its queue, closes the
    // provider if the service left it open, and releases the service.
    kern_return_t terminateService(IOService* service);

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

} // namespace driverkit
