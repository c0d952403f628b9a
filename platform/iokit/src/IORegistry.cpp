// Registry properties of services, as CoreFoundation objects.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "CFStringObject.h"
#include "PropertyValue.h"
#include "Wire.h"

#include <cstring>

using namespace iokit;
using machine::proto::MsgType;
using machine::proto::PropertyValue;

namespace iokit {
// Defined in IOObjects.cpp, next to the service-info lookup.
IOReturn fetchServiceName(io_object_t object, char* name);
}

namespace {

// Numbers of up to 32 bits become SInt32 numbers, wider ones SInt64, each
// holding the registry value's bit pattern.
CFNumberRef makeNumber(const PropertyValue& v)
{
    if (v.numberBits <= 32) {
        // For example, a 32-bit value of 0xFFFFFFFF becomes the SInt32 -1.
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(v.number));
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
    }
    int64_t value = static_cast<int64_t>(v.number);
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
}

// Returns an object the caller owns, or nullptr for a kind it does not know. Containers retain
// what is put into them, so each child is released once it has been inserted.
CFTypeRef makeObject(const PropertyValue& v)
{
    switch (v.kind) {
    case PropertyValue::Kind::String:
        return cf::makeString(v.text);
    case PropertyValue::Kind::Number:
        return makeNumber(v);
    case PropertyValue::Kind::Data:
        return CFDataCreate(kCFAllocatorDefault, v.data.data(), static_cast<CFIndex>(v.data.size()));
    case PropertyValue::Kind::Boolean:
        // Retained so the caller can release booleans like every other value.
        return CFRetain(v.number ? kCFBooleanTrue : kCFBooleanFalse);
    case PropertyValue::Kind::Array: {
        std::vector<const void*> items;
        for (const auto& item : v.items)
            items.push_back(makeObject(item));
        CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, items.data(), static_cast<CFIndex>(items.size()),
                                         &kCFTypeArrayCallBacks);
        for (const void* item : items)
            CFRelease(item);
        return array;
    }
    case PropertyValue::Kind::Dictionary: {
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
        // If a key appears twice, CFDictionarySetValue lets the later entry replace the earlier
        // one.
        for (const auto& [key, item] : v.entries) {
            CFStringRef k = cf::makeString(key);
            CFTypeRef value = makeObject(item);
            CFDictionarySetValue(dict, k, value);
            CFRelease(k);
            CFRelease(value);
        }
        return dict;
    }
    }
    return nullptr;
}

// The decoded top-level value must be a dictionary; anything else is kIOReturnIPCError. On success
// the caller owns *properties and must release it.
IOReturn fetchProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties)
{
    ServiceRef service;
    if (!Handles::shared().service(entry, &service))
        return kIOReturnBadArgument;
    machine::wire::Writer w;
    w.u64(service.id);
    // As the machine answers for a service that has terminated.
    Reply reply = MachineLink::shared().callOn(service.link, kIOReturnNoDevice, MsgType::GetProperties, w.data());
    if (reply.status != kIOReturnSuccess)
        return reply.status;
    machine::wire::Reader r(reply.payload);
    PropertyValue value = machine::proto::decodeProperty(r);
    if (!r.ok() || value.kind != PropertyValue::Kind::Dictionary)
        return kIOReturnIPCError;
    *properties = static_cast<CFMutableDictionaryRef>(const_cast<void*>(makeObject(value)));
    return kIOReturnSuccess;
}

} // namespace

extern "C" {

// The allocator and options are ignored. *properties is cleared first, so it stays null on any
// failure.
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, IOOptionBits)
{
    if (!properties)
        return kIOReturnBadArgument;
    *properties = nullptr;
    return fetchProperties(entry, properties);
}

// Fetches the whole property dictionary to read one key. A null key, a failed fetch or a missing
// key gives nullptr. The value is retained before the dictionary is released, so the caller owns
// it.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits)
{
    if (!key)
        return nullptr;
    CFMutableDictionaryRef properties = nullptr;
    if (fetchProperties(entry, &properties) != kIOReturnSuccess)
        return nullptr;
    CFTypeRef value = CFDictionaryGetValue(properties, key);
    if (value)
        CFRetain(value);
    CFRelease(properties);
    return value;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name)
{
    if (!name)
        return kIOReturnBadArgument;
    return fetchServiceName(entry, name);
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID)
{
    // The ID is the service's id held in the handle table and needs no call, so it is still
    // answered after the service's link has ended.
    ServiceRef service;
    if (!entryID || !Handles::shared().service(entry, &service))
        return kIOReturnBadArgument;
    *entryID = service.id;
    return kIOReturnSuccess;
}

} // extern "C"
