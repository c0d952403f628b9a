// Matching dictionaries and one-time service lookups.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "CFStringObject.h"
#include "Codec.h"

using namespace iokit;
using machine::proto::MsgType;

namespace {

// A null `value` gives no dictionary. Otherwise the caller owns the returned dictionary, which
// retains the key and value, so both are released here.
CFMutableDictionaryRef matchingWith(const char* key, const char* value)
{
    if (!value)
        return nullptr;
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFStringRef v = cf::makeString(value);
    CFDictionarySetValue(dict, k, v);
    CFRelease(k);
    CFRelease(v);
    return dict;
}

// A string value, or the first string of an array value.
std::string stringValue(CFDictionaryRef dict, const char* key)
{
    // A constant string, so it is not released.
    CFStringRef k = __CFStringMakeConstantString(key);
    CFTypeRef value = CFDictionaryGetValue(dict, k);
    // An array value stands for its first element. An empty array, a missing key or a non-string
    // value gives an empty string.
    if (value && CFGetTypeID(value) == CFArrayGetTypeID() && CFArrayGetCount(static_cast<CFArrayRef>(value)) > 0)
        value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(value), 0);
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    return cf::utf8(static_cast<CFStringRef>(value));
}

// The services that match, and the link whose machine has them.
IOReturn lookup(CFDictionaryRef matching, std::vector<uint64_t>* ids, uint64_t* link)
{
    // `matching` is released on every path, invalid input included, since the lookup consumes it.
    machine::proto::Matching m;
    bool valid = matchingFromDictionary(matching, &m);
    if (matching)
        CFRelease(matching); // consumed
    if (!valid)
        return kIOReturnBadArgument;
    machine::wire::Writer w;
    machine::proto::encodeMatching(w, m);
    // No link is named, and `reply.link` records which link answered, so the ids are tied to that
    // machine.
    Reply reply = MachineLink::shared().call(MsgType::GetMatchingServices, w.data());
    if (reply.status != kIOReturnSuccess)
        return reply.status;
    machine::wire::Reader r(reply.payload);
    *ids = machine::proto::decodeIds(r);
    *link = reply.link;
    return r.ok() ? kIOReturnSuccess : kIOReturnIPCError;
}

} // namespace

namespace iokit {

bool matchingFromDictionary(CFDictionaryRef matching, machine::proto::Matching* out)
{
    // Only the name and provider-class keys are read; other keys are ignored, and a missing one
    // becomes an empty string.
    if (!matching || CFGetTypeID(matching) != CFDictionaryGetTypeID())
        return false;
    out->name = stringValue(matching, kIONameMatchKey);
    out->className = stringValue(matching, kIOProviderClassKey);
    return true;
}

} // namespace iokit

extern "C" {

CFMutableDictionaryRef IOServiceMatching(const char* name)
{
    return matchingWith(kIOProviderClassKey, name);
}

CFMutableDictionaryRef IOServiceNameMatching(const char* name)
{
    return matchingWith(kIONameMatchKey, name);
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching)
{
    std::vector<uint64_t> ids;
    uint64_t link = 0;
    // Only the first match is returned, retained for the caller. Any failure, or no match, gives
    // IO_OBJECT_NULL.
    if (lookup(matching, &ids, &link) != kIOReturnSuccess || ids.empty())
        return IO_OBJECT_NULL;
    return Handles::shared().retainService(ServiceRef { link, ids.front() });
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    if (!existing) {
        // Released here because `lookup`, which would otherwise consume it, is not reached.
        if (matching)
            CFRelease(matching);
        return kIOReturnBadArgument;
    }
    *existing = IO_OBJECT_NULL;
    std::vector<uint64_t> ids;
    uint64_t link = 0;
    IOReturn r = lookup(matching, &ids, &link);
    if (r != kIOReturnSuccess)
        return r;
    auto iterator = std::make_shared<IteratorState>();
    // The iterator walks the ids as they were at this call; later arrivals and terminations do not
    // change it.
    iterator->snapshot = std::move(ids);
    iterator->snapshotLink = link;
    *existing = Handles::shared().addIterator(iterator);
    return kIOReturnSuccess;
}

} // extern "C"
