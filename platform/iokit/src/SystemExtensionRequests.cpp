// System-extension requests: submitted to the machine, answered through
// events that the link's reader thread queues on the request; the request's
// run-loop source delivers them to the delegate on its run loop.
#include <VQXMachine/SystemExtensionRequests.h>

#include "MachineLink.h"

#include "Codec.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

using namespace iokit;
using machine::proto::Message;
using machine::proto::MsgType;

namespace {

// One submitted request. The link's reader thread appends to events and the run-loop side drains
// them, both under mutex. Once ended is set under that lock, source is NULL and no further event
// is queued.
struct RequestState {
    uint64_t id = 0;
    std::shared_ptr<vqxmachine::ExtensionRequestDelegate> delegate;
    std::mutex mutex;
    std::deque<Message> events;
    CFRunLoopSourceRef source = nullptr;
    bool ended = false;
};

// Maps live request ids to their state. An id stays in byId from just before submission until
// endRequest; nextId starts at 1 and only counts up.
struct RequestTable {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<RequestState>> byId;
    std::atomic<uint64_t> nextId { 1 };
};

RequestTable& requests()
{
    static RequestTable* table = new RequestTable();
    return *table;
}

vqxmachine::ExtensionProperties toProperties(const machine::proto::ExtensionRecord& e)
{
    vqxmachine::ExtensionProperties p;
    p.bundleIdentifier = e.identifier;
    p.bundleShortVersion = e.bundleShortVersion;
    p.bundleVersion = e.bundleVersion;
    p.path = e.path;
    p.isEnabled = e.isEnabled;
    p.isAwaitingUserApproval = e.isAwaitingUserApproval;
    p.isUninstalling = e.isUninstalling;
    return p;
}

// Removes the id first, so handleExtensionEvent can no longer find the request. It then marks the
// request ended and takes the source under the request lock, so an event already past the lookup
// sees ended and is dropped. The source is invalidated outside the lock, which takes it off its
// run loop; once the source is freed, its release callback deletes the holder.
void endRequest(const std::shared_ptr<RequestState>& request)
{
    {
        auto& table = requests();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId.erase(request->id);
    }
    CFRunLoopSourceRef source;
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        request->ended = true;
        source = request->source;
        request->source = nullptr;
    }
    if (source) {
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
    }
}

// Delivers one event; true when it ended the request.
bool deliver(const std::shared_ptr<RequestState>& request, const Message& event)
{
    auto& delegate = *request->delegate;
    machine::wire::Reader r(event.payload);
    // Each event payload starts with the request id, which has already been used to route the
    // event here; the event's own fields follow.
    r.u64(); // request id
    switch (event.type()) {
    case MsgType::EventSysextReplace: {
        auto existing = machine::proto::decodeExtension(r);
        auto replacement = machine::proto::decodeExtension(r);
        // A malformed event is ignored, and the request stays open.
        if (!r.ok())
            return false;
        auto action = delegate.actionForReplacingExtension(toProperties(existing), toProperties(replacement));
        machine::wire::Writer w;
        w.u64(request->id);
        // The answer carries 1 for Replace and 0 for any other action, and the request goes on
        // afterwards.
        w.u8(action == vqxmachine::ReplacementAction::Replace ? 1 : 0);
        MachineLink::shared().call(MsgType::SysextReplaceAnswer, w.data());
        return false;
    }
    case MsgType::EventSysextNeedsApproval:
        delegate.requestNeedsUserApproval(); // the request goes on until the user decides
        return false;
    case MsgType::EventSysextFinished: {
        int64_t result = r.i64();
        if (!r.ok())
            return false;
        delegate.requestDidFinishWithResult(result);
        // Finished, Failed and Properties are the final events: returning true makes the caller
        // end the request.
        return true;
    }
    case MsgType::EventSysextFailed: {
        int64_t code = r.i64();
        std::string description = r.string(machine::proto::kMaxTextBytes);
        if (!r.ok())
            return false;
        delegate.requestDidFailWithError(code, description);
        return true;
    }
    case MsgType::EventSysextProperties: {
        uint32_t n = r.count(1, 1024);
        std::vector<vqxmachine::ExtensionProperties> list;
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            list.push_back(toProperties(machine::proto::decodeExtension(r)));
        if (!r.ok())
            return false;
        delegate.requestFoundProperties(list);
        return true;
    }
    default:
        return false;
    }
}

// The run-loop source's info is a heap-allocated shared_ptr, so the request lives at least as long
// as the source. releaseHolder is installed as the source's release callback.
std::shared_ptr<RequestState>* holder(void* info) { return static_cast<std::shared_ptr<RequestState>*>(info); }
void releaseHolder(const void* info) { delete holder(const_cast<void*>(info)); }

void performRequest(void* info)
{
    // The pointer is copied because endRequest, called during delivery, can free the source and
    // with it the holder that info points to.
    std::shared_ptr<RequestState> request = *holder(info);
    for (;;) {
        Message event;
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            // The lock is dropped before delivering, so the reader thread can keep queuing while
            // the delegate runs. Events are taken one at a time, in arrival order.
            if (request->ended || request->events.empty())
                return;
            event = std::move(request->events.front());
            request->events.pop_front();
        }
        if (deliver(request, event)) {
            endRequest(request);
            return;
        }
    }
}

} // namespace

namespace iokit {

// Finds the request by the id that leads the payload and queues the whole message for
// performRequest. A malformed id, an unknown id or a request that has already ended is dropped.
void handleExtensionEvent(const Message& message)
{
    machine::wire::Reader r(message.payload);
    uint64_t id = r.u64();
    if (!r.ok())
        return;
    std::shared_ptr<RequestState> request;
    {
        auto& table = requests();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.byId.find(id);
        if (it != table.byId.end())
            request = it->second;
    }
    if (!request)
        return;
    std::lock_guard<std::mutex> lock(request->mutex);
    if (request->ended)
        return;
    request->events.push_back(message);
    // Because ended is checked under the same lock, source is still set here.
    CFRunLoopSourceSignal(request->source);
}

void failPendingExtensionRequests()
{
    // The ids are copied first because handleExtensionEvent takes the table lock itself.
    std::vector<uint64_t> pending;
    {
        auto& table = requests();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (const auto& entry : table.byId)
            pending.push_back(entry.first);
    }
    // Delivered after whatever the machine said before it went; a request
    // that had already ended there ends with that.
    for (uint64_t id : pending) {
        machine::wire::Writer w;
        w.u64(id);
        // The failure goes through handleExtensionEvent like a machine event, so it is delivered
        // on each request's own run loop.
        w.i64(vqxmachine::OSSystemExtensionErrorUnknown);
        w.string("The machine went away before the request ended.");
        Message failure;
        failure.header.type = static_cast<uint16_t>(MsgType::EventSysextFailed);
        failure.payload = w.take();
        handleExtensionEvent(failure);
    }
}

} // namespace iokit

namespace vqxmachine {

IOReturn submitExtensionRequest(RequestKind kind, const std::string& identifier, const std::string& applicationBundlePath,
                                std::shared_ptr<ExtensionRequestDelegate> delegate, CFRunLoopRef runLoop)
{
    // A missing delegate, or text beyond the wire limit, is refused before any state is made.
    if (!delegate || identifier.size() > machine::proto::kMaxTextBytes
        || applicationBundlePath.size() > machine::proto::kMaxTextBytes)
        return kIOReturnBadArgument;
    auto request = std::make_shared<RequestState>();
    request->delegate = std::move(delegate);
    auto& table = requests();
    request->id = table.nextId.fetch_add(1);

    CFRunLoopSourceContext context {};
    // The source's info holds its own reference to the request. The source is scheduled in the
    // default mode of the given run loop, or of the main run loop when none is given.
    context.info = new std::shared_ptr<RequestState>(request);
    context.release = releaseHolder;
    context.perform = performRequest;
    request->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(runLoop ? runLoop : CFRunLoopGetMain(), request->source, kCFRunLoopDefaultMode);
    {
        // The request is registered before the submit call, so events the machine sends while or
        // right after it answers already find it.
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId[request->id] = request;
    }

    machine::wire::Writer w;
    w.u64(request->id);
    // Any kind other than Activation or Deactivation is sent as a properties request.
    machine::proto::SysextKind k = kind == RequestKind::Activation ? machine::proto::SysextKind::Activation
        : kind == RequestKind::Deactivation                        ? machine::proto::SysextKind::Deactivation
                                                                   : machine::proto::SysextKind::Properties;
    w.u8(static_cast<uint8_t>(k));
    w.string(identifier);
    w.string(applicationBundlePath);
    Reply reply = MachineLink::shared().call(MsgType::SysextSubmit, w.data());
    // When the submit is refused, the request is torn down without any delegate call; the status
    // is returned either way.
    if (reply.status != kIOReturnSuccess)
        endRequest(request);
    return reply.status;
}

} // namespace vqxmachine
