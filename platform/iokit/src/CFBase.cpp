/*
 * Reference counting, type lookup, equality and hashing for every CF object, built on the __CFType
 * base. Each object carries an atomic count and is deleted when the count falls to zero; an
 * immortal object ignores both retain and release.
 */
#include "CFObject.h"

#include <climits>

struct __CFAllocator : __CFType {
    __CFAllocator() : __CFType(cf::kAllocatorTypeID) { immortal = true; }
};

static __CFAllocator gDefaultAllocator;

extern "C" {

// Both allocator values are accepted as allocator arguments: the default one is NULL, while the
// system one points to an immortal static object.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = &gDefaultAllocator;

CFTypeRef CFRetain(CFTypeRef cf)
{
    if (auto* o = cf::mutableObject(cf); o && !o->immortal)
        o->refs.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    auto* o = cf::mutableObject(cf);
    if (!o || o->immortal)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference;
    // acq_rel lets the deleting thread see every earlier write.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    const auto* o = cf::object(cf);
    if (!o)
        return 0;
    // An immortal object reports LONG_MAX, because its count never changes.
    return o->immortal ? LONG_MAX : o->refs.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    const auto* o = cf::object(cf);
    return o ? o->typeId : 0;
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    // Pointer identity is enough, so two NULLs count as equal; a NULL compared with an object is
    // unequal.
    if (cf1 == cf2)
        return true;
    const auto* a = cf::object(cf1);
    const auto* b = cf::object(cf2);
    if (!a || !b || a->typeId != b->typeId)
        return false;
    return a->equals(*b);
}

CFHashCode CFHash(CFTypeRef cf)
{
    const auto* o = cf::object(cf);
    return o ? o->hash() : 0;
}

} // extern "C"
