// The process's table of I/O Kit object names. A name is a small positive
// number that stays the same while the process holds a reference to the
// object; the same service always gets the same name while it is held.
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

class Handles {
public:
    static Handles& shared();

    // One more reference to the service's name (a new name when not held).
    io_object_t retainService(uint64_t serviceId);
    io_object_t addConnection(std::shared_ptr<ConnectionState> connection);
    io_object_t addIterator(std::shared_ptr<IteratorState> iterator);

    bool kindOf(io_object_t name, HandleKind* kind);
    bool serviceId(io_object_t name, uint64_t* id);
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
        uint64_t serviceId = 0;
        std::shared_ptr<ConnectionState> connection;
        std::shared_ptr<IteratorState> iterator;
    };

    io_object_t insert(Entry entry); // with mMutex held

    std::mutex mMutex;
    std::unordered_map<io_object_t, Entry> mEntries;
    std::unordered_map<uint64_t, io_object_t> mServiceNames;
    io_object_t mNext = 0x1003;
};

} // namespace iokit
