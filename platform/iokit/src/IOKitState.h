// What the I/O Kit calls keep per object on the client side: connections
// with their mappings, iterators (snapshots and notification queues) and
// notification ports.
#pragma once

#include <IOKit/IOKitLib.h>

#include "Handles.h"
#include "Messages.h"

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace iokit {

struct Mapping {
    uint32_t memoryType = 0;
    uint64_t mapId = 0;
    void* base = nullptr;      // what mmap returned
    size_t baseLength = 0;     // what was mapped there
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
};

struct ConnectionState {
    uint64_t connectionId = 0; // the machine's id, on the service's link
    ServiceRef service;
    std::mutex mutex;
    std::vector<Mapping> mappings;
};

struct PortState;

struct IteratorState {
    std::mutex mutex;
    bool isNotification = false;
    // A snapshot iterator walks `snapshot`, services of link `snapshotLink`.
    std::vector<uint64_t> snapshot;
    uint64_t snapshotLink = 0;
    size_t position = 0;
    // A notification iterator queues the services the machine reports. Its
    // callback runs when a service arrives while the iterator is armed, that
    // is after it was drained to the end.
    uint64_t notificationId = 0;
    std::deque<ServiceRef> queue;
    bool armed = false;
    bool removed = false;
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    io_iterator_t name = 0;
    std::weak_ptr<PortState> port;
    // What the machine was asked, to ask a machine that comes later again.
    bool arrival = false;
    machine::proto::Matching matching;
    uint64_t link = 0;         // the link the machine serves it on; 0 while none does
    bool everRegistered = false;
    // While a registration's reply is awaited, the services reported meanwhile
    // wait here, to come after those the reply lists as present.
    bool registering = false;
    std::vector<ServiceRef> overtaking;
    // A terminated notification follows the matching services that are
    // alive through a second, arrival notification of its own, so that
    // each can be reported terminated when the machine goes away.
    uint64_t trackerId = 0;
    bool trackerRegistering = false;
    std::set<uint64_t> alive;
    std::set<uint64_t> terminatedMeanwhile; // while the tracker's reply is awaited
};

struct PortState {
    std::mutex mutex;
    std::deque<std::shared_ptr<IteratorState>> ready; // callbacks to run
    std::vector<std::weak_ptr<IteratorState>> notifications;
    CFRunLoopSourceRef source = nullptr;
    bool destroyed = false;
};

// A matching dictionary as the machine takes it; false when `matching` is
// not a dictionary.
bool matchingFromDictionary(CFDictionaryRef matching, machine::proto::Matching* out);

// Ends a notification: no further callbacks, the machine forgets it.
void endNotification(const std::shared_ptr<IteratorState>& iterator);

// The machine of link `link` went away: every service that a terminated
// notification follows is reported terminated.
void notificationsLinkLost(uint64_t link);
// A machine serves again on link `link`: every notification is registered
// with it, and the services it has are reported to arrival notifications.
void notificationsLinkRestored(uint64_t link);

// Unmaps everything mapped through the connection, telling the machine.
void unmapAll(ConnectionState& connection);

} // namespace iokit

struct IONotificationPort {
    std::shared_ptr<iokit::PortState> state;
};
