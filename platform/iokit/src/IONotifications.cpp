// Notification ports, matching notifications and iterators.
//
// The machine reports each arrival or termination for a notification; the
// link's reader thread queues the service on the notification's iterator
// and, when the iterator is armed (drained to the end since its last
// callback), signals the port's run-loop source. The source's perform, on
// the run loop's thread, runs the callbacks.
//
// When the machine goes away, each terminated notification reports the
// services it followed; when a machine serves again, every notification is
// registered with it, and arrival notifications report the services it has.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "Codec.h"

#include <algorithm>
#include <atomic>
#include <map>

using namespace iokit;
using machine::proto::MsgType;

namespace {

// `byId` maps both a terminated notification's own id and its tracker's id to the same iterator.
// The pointers are weak, so the table does not keep an ended iterator alive.
struct NotificationTable {
    std::mutex mutex;
    // Notification ids, and the ids of the terminated notifications' trackers.
    std::map<uint64_t, std::weak_ptr<IteratorState>> byId;
    std::atomic<uint64_t> nextId { 1 };
    // Held across a registration with the machine, an end, and each change
    // of link, so that every notification is registered once with each
    // machine and a changing link never meets a registration half done.
    std::mutex registration;
};

NotificationTable& notifications()
{
    // Never freed, so it stays valid for any thread that reaches it during process exit.
    static NotificationTable* table = new NotificationTable();
    return *table;
}

// The run-loop source's info is a heap copy of the port's shared_ptr, so PortState lives as long
// as the source; `releasePortHolder` deletes that copy when the source lets go of it.
std::shared_ptr<PortState>* portHolder(void* info) { return static_cast<std::shared_ptr<PortState>*>(info); }

void releasePortHolder(const void* info) { delete portHolder(const_cast<void*>(info)); }

void performPort(void* info)
{
    // A local copy of the shared_ptr keeps the port alive while callbacks run.
    std::shared_ptr<PortState> port = *portHolder(info);
    std::deque<std::shared_ptr<IteratorState>> ready;
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->destroyed)
            return;
        // The ready list is taken under the port's lock. The callbacks then run with no lock held,
        // so a callback can call IOIteratorNext or end its notification.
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
    // All four arrival types go to the machine as its first-match notification; only
    // kIOTerminatedNotification is told apart.
    return type == kIOFirstMatchNotification || type == kIOPublishNotification || type == kIOMatchedNotification
        || type == kIOFirstPublishNotification;
}

// With the iterator's lock held: when services wait on an armed iterator,
// disarms it and gives the port that is to run its callback.
std::shared_ptr<PortState> takeArmed(IteratorState& iterator)
{
    // Disarming means one signal per drain: the iterator is armed again only when IOIteratorNext
    // finds its queue empty.
    if (iterator.queue.empty() || !iterator.armed)
        return nullptr;
    iterator.armed = false;
    return iterator.port.lock();
}

// Called after the iterator's lock is released, so the iterator and port locks are never held
// together here. A destroyed port ignores the signal.
void signal(const std::shared_ptr<IteratorState>& iterator, const std::shared_ptr<PortState>& port)
{
    if (!port)
        return;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (port->destroyed)
        return;
    port->ready.push_back(iterator);
    CFRunLoopSourceSignal(port->source);
}

Reply addNotification(uint64_t link, uint64_t id, bool arrival, const machine::proto::Matching& matching)
{
    machine::wire::Writer w;
    w.u64(id);
    w.string(arrival ? machine::proto::kFirstMatchNotification : machine::proto::kTerminatedNotification);
    machine::proto::encodeMatching(w, matching);
    auto& machineLink = MachineLink::shared();
    // Link 0 goes to whichever machine `call` reaches; a named link gets kIOReturnNotResponding
    // when it cannot be reached.
    return link != 0 ? machineLink.callOn(link, kIOReturnNotResponding, MsgType::AddNotification, w.data())
                     : machineLink.call(MsgType::AddNotification, w.data());
}

std::vector<uint64_t> presentServices(Reply& reply)
{
    std::vector<uint64_t> ids;
    if (reply.status != kIOReturnSuccess)
        return ids;
    machine::wire::Reader r(reply.payload);
    // A malformed id list marks the reply as an IPC error, so callers treat the registration as
    // failed.
    ids = machine::proto::decodeIds(r);
    if (!r.ok())
        reply.status = kIOReturnIPCError;
    return ids;
}

// The tracker of a terminated notification: the matching services alive.
void registerTracker(const std::shared_ptr<IteratorState>& iterator, uint64_t link)
{
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        iterator->trackerRegistering = true;
        // Terminations reported while the reply is awaited are noted here, because the present
        // list may still hold them. Example: the reply lists 5 and 7, but 7 was reported
        // terminated meanwhile, so only 5 becomes alive.
        iterator->terminatedMeanwhile.clear();
    }
    Reply reply = addNotification(link, iterator->trackerId, true, iterator->matching);
    std::vector<uint64_t> present = presentServices(reply);
    std::lock_guard<std::mutex> lock(iterator->mutex);
    iterator->trackerRegistering = false;
    if (reply.status == kIOReturnSuccess)
        for (uint64_t id : present)
            if (!iterator->terminatedMeanwhile.count(id))
                iterator->alive.insert(id);
    iterator->terminatedMeanwhile.clear();
}

// Has the machine of link `link` (0: whichever answers) serve the
// notification. Services present come first, then those the machine
// reported before its reply; with `announce` an armed iterator's callback
// is run for them.
IOReturn registerWith(const std::shared_ptr<IteratorState>& iterator, uint64_t link, bool announce)
{
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        // Set before the request leaves, so events arriving during the call go to `overtaking` and
        // queue after the present services.
        iterator->registering = true;
        iterator->overtaking.clear();
    }
    Reply reply = addNotification(link, iterator->notificationId, iterator->arrival, iterator->matching);
    std::vector<uint64_t> present = presentServices(reply);
    std::shared_ptr<PortState> port;
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        iterator->registering = false;
        // On failure the link stays as it was, nothing is queued, and the services that overtook
        // the reply are dropped.
        if (reply.status == kIOReturnSuccess) {
            iterator->link = reply.link;
            for (uint64_t id : present)
                iterator->queue.push_back(ServiceRef { reply.link, id });
            iterator->queue.insert(iterator->queue.end(), iterator->overtaking.begin(), iterator->overtaking.end());
            // When a notification is first added it is not armed, so `announce` only matters when
            // a machine comes back.
            if (announce)
                port = takeArmed(*iterator);
        }
        iterator->overtaking.clear();
    }
    signal(iterator, port);
    // The tracker is registered only after the notification itself succeeded, and only for
    // terminated notifications, on the same link.
    if (reply.status == kIOReturnSuccess && !iterator->arrival)
        registerTracker(iterator, reply.link);
    return reply.status;
}

std::vector<std::shared_ptr<IteratorState>> allNotifications()
{
    std::vector<std::shared_ptr<IteratorState>> all;
    auto& table = notifications();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& [id, weak] : table.byId) {
        auto iterator = weak.lock();
        // Tracker entries are skipped so each iterator appears once. Ids grow from `nextId` and
        // std::map is ordered by key, so the order is that of registration.
        if (iterator && iterator->notificationId == id)
            all.push_back(std::move(iterator)); // in the order they were registered
    }
    return all;
}

} // namespace

namespace iokit {

void endNotification(const std::shared_ptr<IteratorState>& iterator)
{
    auto& table = notifications();
    // The registration lock keeps a link change from registering the notification again while it
    // is being ended.
    std::lock_guard<std::mutex> registration(table.registration);
    uint64_t id, tracker, link;
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        // A second end does nothing.
        if (iterator->removed)
            return;
        iterator->removed = true;
        iterator->queue.clear();
        iterator->alive.clear();
        id = iterator->notificationId;
        tracker = iterator->trackerId;
        link = iterator->link;
    }
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId.erase(id);
        table.byId.erase(tracker);
    }
    for (uint64_t ended : { id, tracker }) {
        // Arrival notifications have no tracker, so their tracker id 0 is skipped. Each remove
        // request goes to the link recorded for the iterator.
        if (ended == 0)
            continue;
        machine::wire::Writer w;
        w.u64(ended);
        MachineLink::shared().callOn(link, kIOReturnSuccess, MsgType::RemoveNotification, w.data());
    }
}

void handleServiceEvent(const machine::proto::MessageView& message, uint64_t link)
{
    machine::wire::Reader r(message.payload);
    // The payload holds the notification id and then the service id; a short payload is dropped.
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
        // A tracker event only records the service as alive; it never reaches the queue or the
        // callback.
        if (notificationId == iterator->trackerId) {
            iterator->alive.insert(serviceId);
            return;
        }
        // A terminated service leaves `alive`, so losing the link later does not report it a
        // second time.
        if (!iterator->arrival) {
            iterator->alive.erase(serviceId);
            if (iterator->trackerRegistering)
                iterator->terminatedMeanwhile.insert(serviceId);
        }
        if (iterator->registering) {
            iterator->overtaking.push_back(ServiceRef { link, serviceId });
            return;
        }
        iterator->queue.push_back(ServiceRef { link, serviceId });
        port = takeArmed(*iterator);
    }
    signal(iterator, port);
}

void notificationsLinkLost(uint64_t link)
{
    // Held so no registration is halfway done while the link is marked lost.
    std::lock_guard<std::mutex> registration(notifications().registration);
    for (auto& iterator : allNotifications()) {
        std::shared_ptr<PortState> port;
        {
            std::lock_guard<std::mutex> lock(iterator->mutex);
            if (iterator->removed || iterator->link != link)
                continue;
            // Link 0 marks the notification as served by no machine, so
            // `notificationsLinkRestored` registers it again. Each service the tracker saw alive
            // is queued as terminated under the lost link; arrival notifications have no alive set
            // and only lose their link.
            iterator->link = 0;
            for (uint64_t id : iterator->alive)
                iterator->queue.push_back(ServiceRef { link, id });
            iterator->alive.clear();
            port = takeArmed(*iterator);
        }
        signal(iterator, port);
    }
}

void notificationsLinkRestored(uint64_t link)
{
    std::lock_guard<std::mutex> registration(notifications().registration);
    for (auto& iterator : allNotifications()) {
        {
            std::lock_guard<std::mutex> lock(iterator->mutex);
            // Skips ended notifications and those still inside IOServiceAddMatchingNotification,
            // which register themselves. It also skips those already on this link. The iterator's
            // lock is released before `registerWith`, which takes it.
            if (iterator->removed || !iterator->everRegistered || iterator->link == link)
                continue;
        }
        // With `announce`, an armed iterator's callback runs for the services the new machine
        // lists.
        registerWith(iterator, link, true);
    }
}

} // namespace iokit

extern "C" {

IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    // The mach port argument is not used.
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
        // Marking the port destroyed turns later signals and performs into no-ops.
        notify->state->destroyed = true;
        notify->state->ready.clear();
        for (auto& weak : notify->state->notifications)
            if (auto iterator = weak.lock())
                owned.push_back(iterator);
        notify->state->notifications.clear();
        source = notify->state->source;
        notify->state->source = nullptr;
    }
    // The notifications are ended outside the port's lock, since `endNotification` takes the
    // registration and iterator locks. Their names stay in Handles, and IOIteratorIsValid reports
    // false for them.
    for (auto& iterator : owned)
        endNotification(iterator);
    if (source) {
        // Invalidation takes the source off every run loop. The PortState it holds goes when the
        // source's last reference does.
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
    // Not retained for the caller; it is valid until the port is destroyed.
    return notify->state->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification)
{
    machine::proto::Matching m;
    bool valid = matchingFromDictionary(matching, &m);
    // `matching` is consumed on every path, bad arguments included.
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
    iterator->arrival = isArrival(type);
    iterator->matching = m;
    auto& table = notifications();
    // Held through the registration, so no link change runs between adding the ids and
    // registering.
    std::lock_guard<std::mutex> registration(table.registration);
    iterator->notificationId = table.nextId.fetch_add(1);
    if (!iterator->arrival)
        iterator->trackerId = table.nextId.fetch_add(1);
    {
        // Known before the request leaves, so that no event can miss it.
        std::lock_guard<std::mutex> lock(table.mutex);
        // The ids are entered before the request leaves so that an event arriving ahead of the
        // reply finds the iterator.
        table.byId[iterator->notificationId] = iterator;
        if (iterator->trackerId)
            table.byId[iterator->trackerId] = iterator;
    }
    // Link 0 lets whichever machine answers serve it. The present services are queued but no
    // callback runs; the caller must drain with IOIteratorNext to arm the iterator.
    IOReturn status = registerWith(iterator, 0, false);
    // On failure the ids are removed, and no name or port entry is made.
    if (status != kIOReturnSuccess) {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.byId.erase(iterator->notificationId);
        table.byId.erase(iterator->trackerId);
        return status;
    }
    io_iterator_t name = Handles::shared().addIterator(iterator);
    {
        std::lock_guard<std::mutex> lock(iterator->mutex);
        iterator->name = name;
        // Set only after success, so a machine that comes back before this point does not register
        // the notification a second time.
        iterator->everRegistered = true;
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
    ServiceRef service;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // For a notification, finding the queue empty arms the iterator, unless it has ended; this
        // is the drain that lets the next arrival run the callback.
        if (state->isNotification) {
            if (state->queue.empty()) {
                state->armed = !state->removed;
                return IO_OBJECT_NULL;
            }
            service = state->queue.front();
            state->queue.pop_front();
        } else {
            // A snapshot iterator returns IO_OBJECT_NULL at its end until it is reset.
            if (state->position >= state->snapshot.size())
                return IO_OBJECT_NULL;
            service = ServiceRef { state->snapshotLink, state->snapshot[state->position++] };
        }
    }
    // Each service returned is a reference the caller owns.
    return Handles::shared().retainService(service);
}

void IOIteratorReset(io_iterator_t iterator)
{
    auto state = Handles::shared().iterator(iterator);
    if (!state)
        return;
    std::lock_guard<std::mutex> lock(state->mutex);
    // Only a snapshot rewinds; a notification's queue is left as it is.
    if (!state->isNotification)
        state->position = 0;
}

boolean_t IOIteratorIsValid(io_iterator_t iterator)
{
    auto state = Handles::shared().iterator(iterator);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    // A snapshot iterator never has `removed` set, so it stays valid as long as its name exists.
    return !state->removed;
}

} // extern "C"
