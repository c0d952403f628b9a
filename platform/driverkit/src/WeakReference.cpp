/*
 * Follows an object through its shared core. alive() is true only while the core still points at
 * an object, and false for null.
 */
#include <DriverKitStandIn/WeakReference.h>

#include "ObjectCore.h"

namespace driverkit {

WeakReference::WeakReference(const OSObject* object)
    : mCore(object ? detail::ObjectCore::of(object) : nullptr)
{
}

bool WeakReference::alive() const
{
    if (!mCore)
        return false;
    std::lock_guard lock(mCore->mutex);
    return mCore->object != nullptr;
}

} // namespace driverkit
