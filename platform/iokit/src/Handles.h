// The process's table of I/O Kit object names. A name is a small positive
// number that stays the same while the process holds a reference to the
// object; the same service always gets the same name while it is held.
// Services are known by the link (the connection to one machine) that told
// of them and the machine's id: a machine started again numbers its
// services afresh, and its services are not the earlier machine's.
#pragma once

#include <IOKit/IOTypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace iokit {

struct ConnectionState;
struct IteratorState;

enum class HandleKind { Service, Connection, Iterator };

// The task port name mach_task_self() answers; never handed out otherwise.
constexpr mach_port_t kTaskSelfName = 0x103;

struct ServiceRef {
    uint64_t link = 0; // the link whose machine serves it
    uint64_t id = 0;   // the machine's id
    bool operator==(const ServiceRef& other) const { return link == other.link && id == other.id; }
};

class Handles {
public:
    static Handles& shared();

    // One more reference to the service's name (a new name when not held).
    io_object_t retainService(ServiceRef service);
    io_object_t addConnection(std::shared_ptr<ConnectionState> connection);
    io_object_t addIterator(std::shared_ptr<IteratorState> iterator);

    bool kindOf(io_object_t name, HandleKind* kind);
    bool service(io_object_t name, ServiceRef* service);
    std::shared_ptr<ConnectionState> connection(io_object_t name);
    std::shared_ptr<IteratorState> iterator(io_object_t name);

    IOReturn retain(io_object_t name);

    // Drops one reference. When it was the last one the name is gone and the
    // object's state is handed back, so the caller can end what it named.
    struct Released {
        IOReturn result = kIOReturnBadArgument;
        bool last = false;
        HandleKind kind = HandleKind::Service;
        std::shared_ptr<ConnectionState> connection;
        std::shared_ptr<IteratorState> iterator;
    };
    Released release(io_object_t name);
    // Drops the name whatever its references (a closed connection).
    void forget(io_object_t name);

private:
    struct Entry {
        HandleKind kind = HandleKind::Service;
        uint32_t refs = 1;
        ServiceRef service;
        std::shared_ptr<ConnectionState> connection;
        std::shared_ptr<IteratorState> iterator;
    };

    io_object_t insert(Entry entry); // with mMutex held

    std::mutex mMutex;
    std::unordered_map<io_object_t, Entry> mEntries;
    struct ServiceHash {
        size_t operator()(const ServiceRef& s) const { return std::hash<uint64_t>()(s.id * 31 + s.link); }
    };
    std::unordered_map<ServiceRef, io_object_t, ServiceHash> mServiceNames;
    io_object_t mNext = 0x1003;
};

} // namespace iokit
