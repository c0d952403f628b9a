// A service in the registry: started on a provider, stopped, powered,
// with properties and user clients.
#pragma once

#include <cstdint>

#include <DriverKit/IOReturn.h>
#include <DriverKit/OSCollections.h>
#include <DriverKit/OSObject.h>

class IOService;
class IOUserClient;

namespace driverkit::detail {
struct ServiceCore;
}

#define kIOServicePowerCapabilityOff 0x00000000
#define kIOServicePowerCapabilityOn 0x00000002
#define kIOServicePowerCapabilityLow 0x00010000

#define kIOServiceSearchPropertyParents 0x00000001ull

#define kIOServicePlane "IOService"

// Messages and their argument records.
constexpr uint64_t IOService_Start_ID = 0x4F2D'7C1E'A3B5'1001ull;
constexpr uint64_t IOService_Stop_ID = 0x4F2D'7C1E'A3B5'1002ull;
constexpr uint64_t IOService_SetPowerState_ID = 0x4F2D'7C1E'A3B5'1003ull;
constexpr uint64_t IOService_NewUserClient_ID = 0x4F2D'7C1E'A3B5'1004ull;

struct IOService_Start_Args {
    IOService* provider;
};
struct IOService_Stop_Args {
    IOService* provider;
};
struct IOService_SetPowerState_Args {
    uint32_t powerFlags;
};
struct IOService_NewUserClient_Args {
    uint32_t type;
    IOUserClient** userClient;
};

class IOService : public OSObject {
public:
    IOService();

    kern_return_t Dispatch(const IORPC rpc) override;
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    // Messages: with `supermethod` the message goes to that class's behaviour
    // (SUPERDISPATCH), otherwise through the object's own Dispatch.
    kern_return_t Start(IOService* provider, OSDispatchMethod supermethod = nullptr);
    kern_return_t Stop(IOService* provider, OSDispatchMethod supermethod = nullptr);
    kern_return_t SetPowerState(uint32_t powerFlags, OSDispatchMethod supermethod = nullptr);
    kern_return_t NewUserClient(uint32_t type, IOUserClient** userClient, OSDispatchMethod supermethod = nullptr);

    // The base behaviour: Start, Stop and SetPowerState succeed; NewUserClient
    // answers kIOReturnUnsupported.
    kern_return_t Start_Impl(IOService* provider);
    kern_return_t Stop_Impl(IOService* provider);
    kern_return_t SetPowerState_Impl(uint32_t powerFlags);
    kern_return_t NewUserClient_Impl(uint32_t type, IOUserClient** userClient);

    // Makes the service visible in the registry under its class name.
    kern_return_t RegisterService();
    // A new dictionary with the service's properties (the values shared, retained).
    kern_return_t CopyProperties(OSDictionary** properties);
    // Merges `properties` into the service's properties.
    kern_return_t SetProperties(OSDictionary* properties);
    // The property `name` (retained for the caller); with kIOServiceSearchPropertyParents
    // the providers are searched too, nearest first. kIOReturnNotFound when absent.
    kern_return_t SearchProperty(const char* name, const char* plane, uint64_t options, OSContainer** property);

    // Makes the class named by "IOUserClass" in the dictionary `propertiesKey`
    // of this service's properties, gives it that dictionary as properties,
    // `provider` and its own "Default" queue, and starts it on the calling
    // thread. *result holds one reference for the caller.
    kern_return_t Create(IOService* provider, const char* propertiesKey, IOService** result);

    IOService* GetProvider() const;
    // Asks the framework to terminate the service (asynchronously).
    kern_return_t Terminate(uint64_t options);

protected:
    ~IOService() override;

private:
    friend struct driverkit::detail::ServiceCore;
    driverkit::detail::ServiceCore* mServiceCore;
};
