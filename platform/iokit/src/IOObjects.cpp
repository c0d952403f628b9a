// Object references, classes and the task and main ports.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "Codec.h"

#include <cstring>

using namespace iokit;
using machine::proto::MsgType;

namespace {

struct ServiceInfo {
    std::string name;
    std::string className;
};

// Only handles that the shared table knows as services get through; connections, iterators and
// unknown handles give kIOReturnBadArgument. A link that has ended answers kIOReturnNoDevice at
// once. A short or malformed reply gives kIOReturnIPCError.
IOReturn serviceInfo(io_object_t object, ServiceInfo* info)
{
    ServiceRef service;
    if (!Handles::shared().service(object, &service))
        return kIOReturnBadArgument;
    // The reply to GetServiceInfo holds two strings, the name and then the class name, each read
    // with a cap of kMaxTextBytes.
    machine::wire::Writer w;
    w.u64(service.id);
    // Once the machine that served it has gone there is nobody to ask.
    Reply reply = MachineLink::shared().callOn(service.link, kIOReturnNoDevice, MsgType::GetServiceInfo, w.data());
    if (reply.status != kIOReturnSuccess)
        return reply.status;
    machine::wire::Reader r(reply.payload);
    info->name = r.string(machine::proto::kMaxTextBytes);
    info->className = r.string(machine::proto::kMaxTextBytes);
    return r.ok() ? kIOReturnSuccess : kIOReturnIPCError;
}

// Cuts the text to fit an io_name_t and always terminates it, so a name longer than the buffer
// keeps only its first sizeof(io_name_t) - 1 bytes.
void copyName(const std::string& text, char* out)
{
    size_t n = std::min(text.size(), sizeof(io_name_t) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

namespace iokit {
// Declared again in IORegistry.cpp for IORegistryEntryGetName. On failure `name` is left
// untouched.
IOReturn fetchServiceName(io_object_t object, char* name)
{
    ServiceInfo info;
    IOReturn r = serviceInfo(object, &info);
    if (r == kIOReturnSuccess)
        copyName(info.name, name);
    return r;
}
} // namespace iokit

extern "C" {

const mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

mach_port_t mach_task_self(void) { return kTaskSelfName; }

// The port passed in is ignored, and every caller gets the same null default port.
kern_return_t IOMainPort(mach_port_t, mach_port_t* mainPort)
{
    if (!mainPort)
        return kIOReturnBadArgument;
    *mainPort = kIOMainPortDefault;
    return kIOReturnSuccess;
}

kern_return_t IOObjectRetain(io_object_t object)
{
    return Handles::shared().retain(object);
}

kern_return_t IOObjectRelease(io_object_t object)
{
    // `last` is set only when this release dropped the final reference; the cleanup below runs
    // once per handle.
    Handles::Released released = Handles::shared().release(object);
    if (released.last) {
        if (released.iterator && released.iterator->isNotification)
            endNotification(released.iterator);
        if (released.connection) {
            // Dropping the last reference to a connection closes it.
            unmapAll(*released.connection);
            machine::wire::Writer w;
            w.u64(released.connection->connectionId);
            MachineLink::shared().callOn(released.connection->service.link, kIOReturnSuccess,
                                         MsgType::CloseConnection, w.data());
        }
    }
    return released.result;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className)
{
    HandleKind kind;
    if (!className || !Handles::shared().kindOf(object, &kind))
        return kIOReturnBadArgument;
    // Connections and iterators get fixed class names without a round trip; only services ask the
    // machine.
    if (kind == HandleKind::Connection) {
        copyName("IOUserClient", className);
        return kIOReturnSuccess;
    }
    if (kind == HandleKind::Iterator) {
        copyName("IOUserIterator", className);
        return kIOReturnSuccess;
    }
    ServiceInfo info;
    IOReturn r = serviceInfo(object, &info);
    if (r == kIOReturnSuccess)
        copyName(info.className, className);
    return r;
}

// Conformance is checked against fixed lists, not the class hierarchy. For example, a service of
// class "IOMedia" conforms to "IOMedia", "IOService", "IORegistryEntry" and "OSObject" only. Any
// failed lookup gives false.
boolean_t IOObjectConformsTo(io_object_t object, const char* className)
{
    HandleKind kind;
    if (!className || !Handles::shared().kindOf(object, &kind))
        return false;
    std::string wanted = className;
    if (wanted == "OSObject")
        return true;
    if (kind == HandleKind::Connection)
        return wanted == "IOUserClient" || wanted == "IOService" || wanted == "IORegistryEntry";
    if (kind == HandleKind::Iterator)
        return wanted == "OSIterator";
    ServiceInfo info;
    if (serviceInfo(object, &info) != kIOReturnSuccess)
        return false;
    return wanted == info.className || wanted == "IOService" || wanted == "IORegistryEntry";
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject)
{
    HandleKind kind;
    // Two handles are equal only when they are the same number and that number is still a live
    // handle.
    return object == anObject && Handles::shared().kindOf(object, &kind);
}

} // extern "C"
