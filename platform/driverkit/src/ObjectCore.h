// What an OSObject keeps beside its retain count: a weak handle (for
// driverkit::WeakReference) and its named queues.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <DriverKit/OSObject.h>

namespace driverkit::detail {

struct ObjectCore {
    explicit ObjectCore(OSObject* owner) : object(owner) { }

    static std::shared_ptr<ObjectCore> of(const OSObject* object) { return object->mCore; }

    std::mutex mutex;
    OSObject* object;                              // null once the object is being freed
    std::map<std::string, IODispatchQueue*> queues; // retained
    const OSMetaClass* madeAs = nullptr;           // the class it was made by name as, for live counts
};

} // namespace driverkit::detail
