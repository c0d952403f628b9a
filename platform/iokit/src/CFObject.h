// The object model behind the CoreFoundation stand-in: every CF object is a
// reference-counted __CFType with a type id. Immortal objects (constant
// strings, the booleans, the main run loop) ignore retain and release.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>

struct __CFType {
    explicit __CFType(CFTypeID id) : typeId(id) {}
    virtual ~__CFType() = default;
    __CFType(const __CFType&) = delete;
    __CFType& operator=(const __CFType&) = delete;

    virtual bool equals(const __CFType& other) const { return this == &other; }
    virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }
    // What CFCopyDescription and a %@ format give, as UTF-8.
    virtual std::string describe() const;

    const CFTypeID typeId;
    std::atomic<long> refs { 1 };
    bool immortal = false;
};

namespace cf {

enum : CFTypeID {
    kAllocatorTypeID = 2,
    kStringTypeID = 7,
    kDictionaryTypeID = 18,
    kArrayTypeID = 19,
    kDataTypeID = 20,
    kBooleanTypeID = 21,
    kNumberTypeID = 22,
    kURLTypeID = 29,
    kBundleTypeID = 31,
    kRunLoopTypeID = 43,
    kRunLoopSourceTypeID = 46,
    kURLEnumeratorTypeID = 55,
};

inline const __CFType* object(CFTypeRef ref) { return static_cast<const __CFType*>(ref); }
inline __CFType* mutableObject(CFTypeRef ref) { return const_cast<__CFType*>(object(ref)); }

// The object as T when it has T's type id, else null.
template <typename T>
const T* as(CFTypeRef ref, CFTypeID id)
{
    const __CFType* o = object(ref);
    return o && o->typeId == id ? static_cast<const T*>(o) : nullptr;
}

} // namespace cf
