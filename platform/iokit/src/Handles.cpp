/*
 * Keeps a process-wide table that maps io_object_t names to services, connections and iterators,
 * each with a reference count, all behind one mutex. Services are deduplicated through
 * mServiceNames, so retaining a known service bumps its count and returns the same name. release
 * hands back the state of the last reference so the caller drops it outside the lock, while forget
 * removes an entry whatever its count. insert relies on its callers already holding the mutex.
 */
#include "Handles.h"

namespace iokit {

Handles& Handles::shared()
{
    // Allocated on the heap and never destroyed, so the table stays valid during static
    // destruction.
    static Handles* handles = new Handles();
    return *handles;
}

io_object_t Handles::insert(Entry entry)
{
    // Names grow by 4 and wrap well below the sign bit, skipping names in use.
    for (;;) {
        // Callers hold mMutex. Names step by 4, so starting from 0x1003 they run 0x1003, 0x1007
        // and so on.
        io_object_t name = mNext;
        mNext += 4;
        if (mNext >= 0x7FFF0000u)
            mNext = 0x1003;
        if (name != kTaskSelfName && !mEntries.count(name)) {
            mEntries.emplace(name, std::move(entry));
            return name;
        }
    }
}

io_object_t Handles::retainService(ServiceRef service)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A service that already has a name gets one more reference on that same name.
    auto known = mServiceNames.find(service);
    if (known != mServiceNames.end()) {
        ++mEntries[known->second].refs;
        return known->second;
    }
    Entry e;
    e.kind = HandleKind::Service;
    e.service = service;
    io_object_t name = insert(std::move(e));
    // Recorded so the next retain of this service finds the name, and removed again by release or
    // forget.
    mServiceNames[service] = name;
    return name;
}

io_object_t Handles::addConnection(std::shared_ptr<ConnectionState> connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Entry e;
    e.kind = HandleKind::Connection;
    e.connection = std::move(connection);
    return insert(std::move(e));
}

io_object_t Handles::addIterator(std::shared_ptr<IteratorState> iterator)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Entry e;
    e.kind = HandleKind::Iterator;
    e.iterator = std::move(iterator);
    return insert(std::move(e));
}

bool Handles::kindOf(io_object_t name, HandleKind* kind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end())
        return false;
    *kind = it->second.kind;
    return true;
}

bool Handles::service(io_object_t name, ServiceRef* service)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end() || it->second.kind != HandleKind::Service)
        return false;
    *service = it->second.service;
    return true;
}

std::shared_ptr<ConnectionState> Handles::connection(io_object_t name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    // No kind check: any known name returns its entry's connection pointer.
    return it == mEntries.end() ? nullptr : it->second.connection;
}

std::shared_ptr<IteratorState> Handles::iterator(io_object_t name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    return it == mEntries.end() ? nullptr : it->second.iterator;
}

IOReturn Handles::retain(io_object_t name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end())
        return kIOReturnBadArgument;
    ++it->second.refs;
    return kIOReturnSuccess;
}

Handles::Released Handles::release(io_object_t name)
{
    // An unknown name returns a default Released and changes nothing.
    Released out;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end())
        return out;
    out.result = kIOReturnSuccess;
    // Entries above zero stay; only the last release removes the entry.
    if (--it->second.refs > 0)
        return out;
    out.last = true;
    out.kind = it->second.kind;
    // The states are moved into the result, so they outlive the lock and are dropped by the
    // caller.
    out.connection = std::move(it->second.connection);
    out.iterator = std::move(it->second.iterator);
    // The service's reverse mapping goes with the entry, so a later retain of that service gets a
    // new name.
    if (it->second.kind == HandleKind::Service)
        mServiceNames.erase(it->second.service);
    mEntries.erase(it);
    return out;
}

void Handles::forget(io_object_t name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end())
        return;
    // The entry goes regardless of its count, along with any reverse service mapping.
    if (it->second.kind == HandleKind::Service)
        mServiceNames.erase(it->second.service);
    mEntries.erase(it);
}

} // namespace iokit
