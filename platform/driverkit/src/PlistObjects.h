// Property-list values as framework objects.
#pragma once

#include <plist/plist.h>

#include <DriverKit/OSObject.h>

namespace driverkit::detail {

// A new object for `node`: dictionaries, arrays, strings, booleans, unsigned
// integers (64-bit OSNumber) and data. Null for other kinds (reals, dates),
// which dictionaries and arrays then leave out, as they leave out values
// nested more than 32 levels deep.
OSObject* objectFromPlist(plist_t node);

} // namespace driverkit::detail
