// What the I/O Kit calls keep per object on the client side: connections
// with their mappings, iterators (snapshots and notification queues) and
// notification ports.
#pragma once

#include <IOKit/IOKitLib.h>

#include "Messages.h"

#include <deque>
#include <memory>
#include <mutex>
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
    uint64_t connectionId = 0;
    uint64_t serviceId = 0;
    std::mutex mutex;
    std::vector<Mapping> mappings;
};

struct PortState;

struct IteratorState {
    std::mutex mutex;
    bool isNotification = false;
    // A snapshot iterator walks `snapshot`.
    std::vector<uint64_t> snapshot;
    size_t position = 0;
    // A notification iterator queues the services the machine reports. Its
    // callback runs when a service arrives while the iterator is armed, that
    // is after it was drained to the end.
    uint64_t notificationId = 0;
    std::deque<uint64_t> queue;
    bool armed = false;
    bool removed = false;
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    io_iterator_t name = 0;
    std::weak_ptr<PortState> port;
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

// Unmaps everything mapped through the connection, telling the machine.
void unmapAll(ConnectionState& connection);

} // namespace iokit

struct IONotificationPort {
    std::shared_ptr<iokit::PortState> state;
};
