// Stand-in only: counts of framework objects that are still alive, so tests
// and the machine can tell that a driver let go of what it made.
#pragma once

#include <cstddef>

namespace driverkit {

// Buffer memory descriptors created and not yet freed, in every runtime.
size_t liveBufferCount();

// Objects of exactly the class registered as `className` that the framework
// made by name (IOUserClass: services, user clients) and that are not yet freed.
size_t liveInstanceCount(const char* className);

} // namespace driverkit
