// Notification ports, matching notifications and iterators.
//
// The machine reports each arrival or termination for a notification; the
// link's reader thread queues the service on the notification's iterator
// and, when the iterator is armed (drained to the end since its last
// callback), signals the port's run-loop source. The source's perform, on
// the run loop's thread, runs the callbacks.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "Codec.h"

#include <atomic>
#include <map>

using namespace iokit;
using machine::proto::MsgType;

namespace {

struct NotificationTable {
    std::mutex mutex;
    std::map<uint64_t, std::weak_ptr<IteratorState>> byId;
    std::atomic<uint64_t> nextId { 1 };
};

NotificationTable& notifications()
{
    static NotificationTable* table = new NotificationTable();
    return *table;
}

std::shared_ptr<PortState>* portHolder(void* info) { return static_cast<std::shared_ptr<PortState>*>(info); }

void releasePortHolder(const void* info) { delete portHolder(const_cast<void*>(info)); }

void performPort(void* info)
{
    std::shared_ptr<PortState> port = *portHolder(info);
    std::deque<std::shared_ptr<IteratorState>> ready;
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->destroyed)
            return;
        ready.swap(port->ready);
    }
    for (auto& iterator : ready) {
        IOServiceMatchingCallback callback;
        void* refcon;
        io_iterator_t name;
        {
            std::lock_guard<std::mutex> lock(iterator->mutex);
            if (iterator->removed)
                continue;
            callback = iterator->callback;
            refcon = iterator->refcon;
            name = iterator->name;
        }
        if (callback)
            callback(refcon, name);
    }
}

bool isArrival(const std::string& type)
{
    return type == kIOFirstMatchNotification || type == kIOPublishNotification || type == kIOMatchedNotification
        || type == kIOFirstPublishNotification;
}

} // namespace

namespace iokit {

void endNotification(const std::shared_ptr<IteratorState>& iterator)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        if (iterator->removed)
            return;
        iterator->removed = true;
        iterator->queue.clear();
        id = iterator->notificationId;
    }
    {
        auto& table = notifications();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId.erase(id);
    }
    machine::wire::Writer w;
    w.u64(id);
    MachineLink::shared().call(MsgType::RemoveNotification, w.data());
}

void handleServiceEvent(const machine::proto::Message& message)
{
    machine::wire::Reader r(message.payload);
    uint64_t notificationId = r.u64();
    uint64_t serviceId = r.u64();
    if (!r.ok())
        return;
    std::shared_ptr<IteratorState> iterator;
    {
        auto& table = notifications();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.byId.find(notificationId);
        if (it != table.byId.end())
            iterator = it->second.lock();
    }
    if (!iterator)
        return;
    std::shared_ptr<PortState> port;
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        if (iterator->removed)
            return;
        iterator->queue.push_back(serviceId);
        if (!iterator->armed)
            return;
        iterator->armed = false;
        port = iterator->port.lock();
    }
    if (!port)
        return;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (port->destroyed)
        return;
    port->ready.push_back(iterator);
    CFRunLoopSourceSignal(port->source);
}

} // namespace iokit

extern "C" {

IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    auto* port = new IONotificationPort();
    port->state = std::make_shared<PortState>();
    CFRunLoopSourceContext context {};
    context.info = new std::shared_ptr<PortState>(port->state);
    context.release = releasePortHolder;
    context.perform = performPort;
    port->state->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (!notify)
        return;
    std::vector<std::shared_ptr<IteratorState>> owned;
    CFRunLoopSourceRef source;
    {
        std::lock_guard<std::mutex> lock(notify->state->mutex);
        notify->state->destroyed = true;
        notify->state->ready.clear();
        for (auto& weak : notify->state->notifications)
            if (auto iterator = weak.lock())
                owned.push_back(iterator);
        notify->state->notifications.clear();
        source = notify->state->source;
        notify->state->source = nullptr;
    }
    for (auto& iterator : owned)
        endNotification(iterator);
    if (source) {
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
    }
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    if (!notify)
        return nullptr;
    std::lock_guard<std::mutex> lock(notify->state->mutex);
    return notify->state->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification)
{
    machine::proto::Matching m;
    bool valid = matchingFromDictionary(matching, &m);
    if (matching)
        CFRelease(matching); // consumed
    if (notification)
        *notification = IO_OBJECT_NULL;
    if (!valid || !notifyPort || !notificationType || !notification)
        return kIOReturnBadArgument;
    std::string type = notificationType;
    if (!isArrival(type) && type != kIOTerminatedNotification)
        return kIOReturnUnsupported;

    auto iterator = std::make_shared<IteratorState>();
    iterator->isNotification = true;
    iterator->callback = callback;
    iterator->refcon = refCon;
    iterator->port = notifyPort->state;
    auto& table = notifications();
    iterator->notificationId = table.nextId.fetch_add(1);
    {
        // Known before the request leaves, so that no event can miss it.
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId[iterator->notificationId] = iterator;
    }

    machine::wire::Writer w;
    w.u64(iterator->notificationId);
    w.string(isArrival(type) ? machine::proto::kFirstMatchNotification : machine::proto::kTerminatedNotification);
    machine::proto::encodeMatching(w, m);
    Reply reply = MachineLink::shared().call(MsgType::AddNotification, w.data());
    std::vector<uint64_t> existing;
    if (reply.status == kIOReturnSuccess) {
        machine::wire::Reader r(reply.payload);
        existing = machine::proto::decodeIds(r);
        if (!r.ok())
            reply.status = kIOReturnIPCError;
    }
    if (reply.status != kIOReturnSuccess) {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId.erase(iterator->notificationId);
        return reply.status;
    }
    {
        // Services present before the notification come first, ahead of any
        // arrival that overtook the reply.
        std::lock_guard<std::mutex> lock(iterator->mutex);
        iterator->queue.insert(iterator->queue.begin(), existing.begin(), existing.end());
    }
    io_iterator_t name = Handles::shared().addIterator(iterator);
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        iterator->name = name;
    }
    {
        std::lock_guard<std::mutex> lock(notifyPort->state->mutex);
        notifyPort->state->notifications.push_back(iterator);
    }
    *notification = name;
    return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    auto state = Handles::shared().iterator(iterator);
    if (!state)
        return IO_OBJECT_NULL;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->isNotification) {
            if (state->queue.empty()) {
                state->armed = !state->removed;
                return IO_OBJECT_NULL;
            }
            id = state->queue.front();
            state->queue.pop_front();
        } else {
            if (state->position >= state->snapshot.size())
                return IO_OBJECT_NULL;
            id = state->snapshot[state->position++];
        }
    }
    return Handles::shared().retainService(id);
}

void IOIteratorReset(io_iterator_t iterator)
{
    auto state = Handles::shared().iterator(iterator);
    if (!state)
        return;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->isNotification)
        state->position = 0;
}

boolean_t IOIteratorIsValid(io_iterator_t iterator)
{
    auto state = Handles::shared().iterator(iterator);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->removed;
}

} // extern "C"
