// What an IOService keeps for the framework: its provider, its properties,
// and the runtime it belongs to.
#pragma once

#include <memory>
#include <mutex>

#include <DriverKit/IOService.h>
#include <DriverKitStandIn/Runtime.h>

namespace driverkit::detail {

struct ServiceCore {
    std::mutex mutex;
    IOService* provider = nullptr;         // retained
    OSDictionary* properties = nullptr;    // owned
    std::weak_ptr<Runtime::Impl> runtime;  // empty outside a runtime and once terminated
    bool registered = false;

    static ServiceCore* of(const IOService* service) { return service->mServiceCore; }

    // Framework set-up before Start: provider, a copy of `properties` (may be
    // null) and the runtime (may be empty).
    static void attach(IOService* service, IOService* provider, OSDictionary* properties,
                       const std::weak_ptr<Runtime::Impl>& runtime);
    // Gives `object` a new queue named "Default"; false when none could be made.
    static bool giveDefaultQueue(OSObject* object);
    static std::shared_ptr<Runtime::Impl> runtimeOf(const IOService* service);
    static bool isRegistered(const IOService* service);
    // The service no longer belongs to its runtime (terminated).
    static void leaveRuntime(IOService* service);
};

// Calls from services into their runtime (Runtime.cpp).
void serviceAttached(Runtime::Impl& runtime, IOService* service);
void serviceRegistered(Runtime::Impl& runtime, IOService* service);
void terminationRequested(Runtime::Impl& runtime, IOService* service);
// From the service's destructor: forget every pointer to it.
void serviceDestroyed(Runtime::Impl& runtime, IOService* service);

} // namespace driverkit::detail
