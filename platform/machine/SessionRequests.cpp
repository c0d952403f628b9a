// The requests a client process sends, each checked completely before it is
// acted on: a payload that is short, too long or inconsistent is answered
// with kIOReturnBadArgument and changes nothing.
#include "Session.h"

#include "Codec.h"
#include "ControlCommands.h"
#include "ExtensionManager.h"
#include "MethodCall.h"
#include "PropertyExport.h"
#include "PropertyValue.h"
#include "Registry.h"

#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKitStandIn/Runtime.h>
#include <DriverKitStandIn/SharedMemory.h>

namespace machine {

namespace {
// True when the reader took the whole payload without a fault.
bool complete(const wire::Reader& r) { return r.ok() && r.atEnd(); }
} // namespace

// The payload holds only a matching description. The reply lists the ids the registry matches,
// encoded by encodeIds, and it is still a success when nothing matches.
void Session::getMatchingServices(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    proto::Matching matching = proto::decodeMatching(r);
    // complete() also fails when bytes are left over, so a valid matching followed by extra bytes
    // is refused the same way as a short payload.
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    wire::Writer w;
    proto::encodeIds(w, mServices.registry.match(matching));
    reply(m.header.requestId, kIOReturnSuccess, w.data());
}

void Session::getServiceInfo(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t id = r.u64();
    Registry::ServiceInfo info;
    // An unknown id and a malformed payload both get kIOReturnBadArgument. A service the registry
    // knows but marks not alive still succeeds, with alive sent as 0.
    if (!complete(r) || !mServices.registry.info(id, &info))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    wire::Writer w;
    w.string(info.name);
    w.string(info.className);
    w.u8(info.alive);
    reply(m.header.requestId, kIOReturnSuccess, w.data());
}

void Session::getProperties(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t id = r.u64();
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    IOService* service = nullptr;
    std::shared_ptr<driverkit::Runtime> runtime;
    // On success, lookup hands back a service that this code releases once, plus the runtime that
    // owns it. A lookup failure is passed on to the client unchanged.
    kern_return_t status = mServices.registry.lookup(id, &service, &runtime);
    if (status != kIOReturnSuccess)
        return (void)reply(m.header.requestId, status);
    OSDictionary* properties = nullptr;
    status = service->CopyProperties(&properties);
    // The service is released before the status is checked, so the failure paths below need no
    // release of their own.
    service->release();
    if (status != kIOReturnSuccess || !properties)
        return (void)reply(m.header.requestId, status ? status : kIOReturnError);
    wire::Writer w;
    proto::encodeProperty(w, exportProperties(properties));
    properties->release();
    // The encoded properties plus 64 bytes must fit within kMaxMessageBytes. An encoding of S
    // bytes is answered with kIOReturnNoSpace whenever S + 64 exceeds that limit.
    if (w.data().size() + 64 > proto::kMaxMessageBytes)
        return (void)reply(m.header.requestId, kIOReturnNoSpace);
    reply(m.header.requestId, kIOReturnSuccess, w.data());
}

void Session::openConnection(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t id = r.u64();
    uint32_t type = r.u32();
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    IOService* service = nullptr;
    std::shared_ptr<driverkit::Runtime> runtime;
    kern_return_t status = mServices.registry.lookup(id, &service, &runtime);
    if (status != kIOReturnSuccess)
        return (void)reply(m.header.requestId, status);
    // This runs after lookup, so an unknown id reports the lookup's status rather than
    // kIOReturnNotPermitted. The decision uses the entitlements that run() read from the process's
    // signature before its first request.
    if (!mServices.registry.mayOpenUserClients(id, mEntitlements)) {
        service->release();
        return (void)reply(m.header.requestId, kIOReturnNotPermitted);
    }
    IOUserClient* client = nullptr;
    status = runtime->openUserClient(service, type, &client);
    service->release();
    if (status != kIOReturnSuccess) {
        Registry::ServiceInfo info;
        // kIOReturnBadArgument from the runtime becomes kIOReturnNoDevice only when the registry
        // still knows the id and marks it not alive.
        if (status == kIOReturnBadArgument && mServices.registry.info(id, &info) && !info.alive)
            status = kIOReturnNoDevice; // terminated while being opened
        return (void)reply(m.header.requestId, status);
    }
    client->retain(); // the registry's own reference
    // The connection is recorded under this session's id, and that id is what later requests must
    // name.
    uint64_t connection = mServices.registry.addConnection(mId, id, client, runtime);
    wire::Writer w;
    w.u64(connection);
    reply(m.header.requestId, kIOReturnSuccess, w.data());
}

bool Session::removedMeanwhile(kern_return_t status, uint64_t connection) const
{
    // The runtime answers kIOReturnBadArgument for a client it no longer
    // knows; it lets go of a client only after the registry has detached the
    // client's connection, so a detached connection tells that this happened.
    return status == kIOReturnBadArgument && mServices.registry.detached(mId, connection);
}

void Session::closeConnection(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t connection = r.u64();
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    // The registry's status is the whole reply; the session's id is passed along with the
    // connection the client names.
    reply(m.header.requestId, mServices.registry.closeConnection(mId, connection));
}

void Session::callMethod(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t connection = r.u64();
    MethodRequest request;
    request.selector = r.u32();
    const uint32_t scalars = r.count(8, proto::kMaxScalars); // more fails the reader
    for (uint32_t i = 0; i < scalars; ++i)
        request.scalarInput[i] = r.u64();
    request.scalarInputCount = scalars;
    // Output room below is read after the structure input. A payload missing any field, or
    // carrying extra bytes, fails complete() in the check that follows.
    request.structureInput = r.bytesInPlace();
    request.scalarOutputRoom = r.u32();
    request.structureOutputRoom = r.u64();
    // Malformed payloads and scalar output room above kMaxScalars are bad arguments. Structure
    // input or output room above kMaxStructureBytes is answered with kStatusMessageTooLarge
    // instead.
    if (!complete(r) || request.scalarOutputRoom > proto::kMaxScalars)
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    if (request.structureInput.size() > proto::kMaxStructureBytes
        || request.structureOutputRoom > proto::kMaxStructureBytes)
        return (void)reply(m.header.requestId, proto::kStatusMessageTooLarge);

    IOUserClient* client = nullptr;
    std::shared_ptr<driverkit::Runtime> runtime;
    // When the connection lookup fails, only the status is set in a fresh MethodResult, so the
    // reply carries that result's default outputs.
    kern_return_t status = mServices.registry.connection(mId, connection, &client, &runtime);
    MethodResult result;
    if (status != kIOReturnSuccess) {
        result.status = status;
    } else {
        result = machine::callMethod(*runtime, client, request);
        client->release();
        // kIOReturnBadArgument on a connection the registry has since detached replaces the whole
        // result with kIOReturnNotAttached and default outputs.
        if (removedMeanwhile(result.status, connection))
            result = MethodResult { .status = kIOReturnNotAttached };
    }
    // The outputs are written straight into the reply buffer: the scalar count, each scalar, then
    // the structure bytes. This happens whatever the status is.
    reply(m.header.requestId, result.status, [&](wire::Writer& w) {
        w.u32(result.scalarOutputCount);
        for (uint32_t i = 0; i < result.scalarOutputCount; ++i)
            w.u64(result.scalarOutput[i]);
        w.bytes(result.structureOutput);
    });
}

void Session::mapMemory(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t connection = r.u64();
    uint64_t type = r.u64();
    // The options word must be present for complete() to pass, but its value is not used.
    r.u32(); // mapping options: every mapping is shared and writable unless the client maps it read-only
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    IOUserClient* client = nullptr;
    std::shared_ptr<driverkit::Runtime> runtime;
    kern_return_t status = mServices.registry.connection(mId, connection, &client, &runtime);
    if (status != kIOReturnSuccess)
        return (void)reply(m.header.requestId, status);
    IOMemoryDescriptor* memory = nullptr;
    uint64_t options = 0;
    status = runtime->copyClientMemory(client, type, &options, &memory);
    client->release();
    if (removedMeanwhile(status, connection))
        status = kIOReturnNotAttached;
    // A descriptor that comes back with a failing status is released. A success with no descriptor
    // is answered with kIOReturnError.
    if (status != kIOReturnSuccess || !memory) {
        OSSafeReleaseNULL(memory);
        return (void)reply(m.header.requestId, status ? status : kIOReturnError);
    }
    int fd = -1;
    uint64_t offset = 0, length = 0;
    // SharedMemoryHandle yields a file descriptor and the window within it. The client receives
    // the offset and length in the reply and the descriptor alongside the packet.
    status = driverkit::SharedMemoryHandle(memory, &fd, &offset, &length);
    if (status != kIOReturnSuccess) {
        memory->release();
        return (void)reply(m.header.requestId, status);
    }
    uint64_t mapId = 0;
    // The registry keeps the descriptor, and with it `fd`, until the client unmaps.
    status = mServices.registry.addMapping(mId, connection, memory, &mapId);
    if (status != kIOReturnSuccess)
        return (void)reply(m.header.requestId, status);
    wire::Writer w;
    w.u64(mapId);
    w.u64(offset);
    w.u64(length);
    reply(m.header.requestId, kIOReturnSuccess, w.data(), fd);
}

void Session::unmapMemory(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t connection = r.u64();
    uint64_t mapId = r.u64();
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    reply(m.header.requestId, mServices.registry.removeMapping(mId, connection, mapId));
}

void Session::addNotification(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t notification = r.u64();
    std::string type = r.string(proto::kMaxTextBytes);
    proto::Matching matching = proto::decodeMatching(r);
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    // The first three type names subscribe to arrivals and the terminated name to departures. Any
    // other name gets kIOReturnUnsupported, but only after the payload has been fully checked.
    bool arrival = type == proto::kFirstMatchNotification || type == proto::kPublishNotification
        || type == proto::kMatchedNotification;
    if (!arrival && type != proto::kTerminatedNotification)
        return (void)reply(m.header.requestId, kIOReturnUnsupported);
    std::vector<uint64_t> existing;
    // The session passes itself, as a shared pointer, so the registry can hold it as the sink for
    // later events. existing receives the ids that already match.
    kern_return_t status = mServices.registry.subscribe(shared_from_this(), notification, arrival, matching, &existing);
    wire::Writer w;
    proto::encodeIds(w, existing);
    // The ids already matching are sent only on success; a failure replies with its status alone.
    reply(m.header.requestId, status, status == kIOReturnSuccess ? w.data() : std::span<const uint8_t>());
}

void Session::removeNotification(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t notification = r.u64();
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    reply(m.header.requestId, mServices.registry.unsubscribe(mId, notification));
}

void Session::submitExtensionRequest(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t request = r.u64();
    auto kind = static_cast<proto::SysextKind>(r.u8());
    std::string identifier = r.string(proto::kMaxTextBytes);
    std::string bundle = r.string(proto::kMaxTextBytes);
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    // The permission flag comes from the process's signature, read in run(), and never from the
    // payload.
    reply(m.header.requestId, mServices.extensions.submit(shared_from_this(), request, kind, identifier, bundle,
                                                          mEntitlements.installsSystemExtensions));
}

void Session::answerReplacement(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    uint64_t request = r.u64();
    uint8_t action = r.u8();
    // Only action bytes 0 and 1 pass, before the byte is cast to ReplacementAction.
    if (!complete(r) || action > 1)
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    reply(m.header.requestId,
          mServices.extensions.answer(mId, request, static_cast<proto::ReplacementAction>(action)));
}

void Session::control(const proto::MessageView& m)
{
    wire::Reader r(m.payload);
    std::string command = r.string(proto::kMaxTextBytes);
    // At most 16 arguments are read. The loop stops as soon as the reader faults, and complete()
    // then refuses the request.
    uint32_t n = r.count(4, 16);
    std::vector<std::string> arguments;
    for (uint32_t i = 0; i < n && r.ok(); ++i)
        arguments.push_back(r.string(proto::kMaxTextBytes));
    if (!complete(r))
        return (void)reply(m.header.requestId, kIOReturnBadArgument);
    auto result = mServices.control.run(command, arguments);
    wire::Writer w;
    w.string(result.text);
    w.bytes(result.data);
    // The command's own status is the reply status, and the reply carries its text and data
    // whatever that status is.
    reply(m.header.requestId, result.status, w.data());
}

} // namespace machine
