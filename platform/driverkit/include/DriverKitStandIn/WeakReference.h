// Stand-in only: watches an object without keeping it alive, so that a test
// can tell whether it has been freed (e.g. a service after its termination).
#pragma once

#include <memory>

class OSObject;

namespace driverkit {

namespace detail {
struct ObjectCore;
}

class WeakReference {
public:
    explicit WeakReference(const OSObject* object);

    // False once the object's last reference is gone.
    bool alive() const;

private:
    std::shared_ptr<detail::ObjectCore> mCore;
};

} // namespace driverkit
