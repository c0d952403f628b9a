// What an OSObject keeps beside its retain count: a weak handle (so actions
// can reach their target without keeping it alive) and its named queues.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <DriverKit/OSObject.h>

namespace driverkit::detail {

struct ObjectCore {
    explicit ObjectCore(OSObject* owner) : object(owner) { }

    // The object with a new reference, or null once its last reference is gone.
    OSObject* retainObject();

    static std::shared_ptr<ObjectCore> of(const OSObject* object) { return object->mCore; }

    std::mutex mutex;
    OSObject* object;                              // null once the object is being freed
    std::map<std::string, IODispatchQueue*> queues; // retained
    const OSMetaClass* madeAs = nullptr;           // the class it was made by name as, for live counts
};

} // namespace driverkit::detail
