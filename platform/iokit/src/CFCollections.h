// Helpers shared by the collection types: the retain, release, equality and
// hash callbacks of kCFType collections.
#pragma once

#include "CFObject.h"

namespace cf {
const void* retainCallBack(CFAllocatorRef, const void* value);
void releaseCallBack(CFAllocatorRef, const void* value);
Boolean equalCallBack(const void* a, const void* b);
CFHashCode hashCallBack(const void* value);
} // namespace cf
