// A service's registry properties, turned into the protocol's values.
#pragma once

#include "PropertyValue.h"

class OSObject;

namespace machine {

// Containers nest at most proto::kMaxPropertyDepth deep; deeper ones and
// objects of other classes are left out, as are a container inside itself
// and keys longer than proto::kMaxPropertyKeyBytes.
proto::PropertyValue exportProperties(const OSObject* dictionary);

} // namespace machine
