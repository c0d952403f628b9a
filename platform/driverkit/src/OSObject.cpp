// Reference counting, the weak handle, named queues and the root of dispatch.
#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/OSObject.h>

#include "LiveCounts.h"
#include "ObjectCore.h"

// The root class has no superclass.
static const driverkit::detail::MetaClassRegistration gOSObjectRegistration(
    OSTypeID(OSObject), "OSObject", nullptr, []() -> OSObject* { return new OSObject; });

using driverkit::detail::ObjectCore;

// The core is held in a shared pointer, so whoever holds the core can outlive the object and see
// object cleared to null.
OSObject::OSObject() : mCore(std::make_shared<ObjectCore>(this)) { }

OSObject::~OSObject()
{
    // Queues are moved out under the lock and released after it, so no queue release runs while
    // this object's mutex is held.
    std::map<std::string, IODispatchQueue*> queues;
    {
        std::lock_guard lock(mCore->mutex);
        queues.swap(mCore->queues);
    }
    for (auto& [name, queue] : queues)
        queue->release();
}

bool OSObject::init()
{
    return true;
}

void OSObject::free() { }

void OSObject::retain() const
{
    mRetainCount.fetch_add(1);
}

void OSObject::release() const
{
    // Only the call that takes the count from 1 to 0 frees the object.
    if (mRetainCount.fetch_sub(1) != 1)
        return;
    const OSMetaClass* madeAs = nullptr;
    {
        std::lock_guard lock(mCore->mutex);
        // The core's object pointer is cleared first, under its mutex, marking the object as being
        // freed for anyone still holding the core.
        mCore->object = nullptr;
        madeAs = mCore->madeAs;
    }
    auto* self = const_cast<OSObject*>(this);
    self->free();
    delete self;
    // madeAs was read before delete, because the core pointer is a member of the deleted object.
    if (madeAs)
        driverkit::detail::instanceFreed(madeAs);
}

kern_return_t OSObject::Dispatch(const IORPC rpc)
{
    return _Dispatch(this, rpc);
}

kern_return_t OSObject::_Dispatch(OSObject*, const IORPC)
{
    return kIOReturnUnsupported;
}

kern_return_t OSObject::CopyDispatchQueue(const char* name, IODispatchQueue** queue)
{
    if (!name || !queue)
        return kIOReturnBadArgument;
    std::lock_guard lock(mCore->mutex);
    auto it = mCore->queues.find(name);
    if (it == mCore->queues.end()) {
        *queue = nullptr;
        return kIOReturnNotFound;
    }
    it->second->retain();
    *queue = it->second;
    return kIOReturnSuccess;
}

kern_return_t OSObject::SetDispatchQueue(const char* name, IODispatchQueue* queue)
{
    if (!name || !queue)
        return kIOReturnBadArgument;
    queue->retain();
    IODispatchQueue* previous = nullptr;
    {
        std::lock_guard lock(mCore->mutex);
        // operator[] makes the slot when the name is new; the old queue is released outside the
        // lock.
        auto& slot = mCore->queues[name];
        previous = slot;
        slot = queue;
    }
    if (previous)
        previous->release();
    return kIOReturnSuccess;
}
