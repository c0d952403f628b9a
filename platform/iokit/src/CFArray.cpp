/*
 * Builds immutable CF arrays: an object holding a vector of pointers and the callback table given
 * when it was made. Creation passes each value through the table's retain, and destruction passes
 * each through release, so the table decides who owns the elements. The cf:: adapters wrap
 * CFRetain, CFRelease, CFEqual and CFHash so they fit the callback signatures used by
 * kCFTypeArrayCallBacks.
 */
#include "CFCollections.h"

#include <vector>

namespace cf {
const void* retainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void releaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean equalCallBack(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hashCallBack(const void* value) { return CFHash(value); }
} // namespace cf

struct __CFArray : __CFType {
    __CFArray() : __CFType(cf::kArrayTypeID) {}
    ~__CFArray() override
    {
        if (callBacks.release)
            for (const void* v : values)
                callBacks.release(nullptr, v);
    }
    bool equals(const __CFType& o) const override
    {
        const auto& b = static_cast<const __CFArray&>(o);
        if (values.size() != b.values.size())
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            // Without an equal callback, elements match only when they are the same pointer.
            bool same = callBacks.equal ? callBacks.equal(values[i], b.values[i]) : values[i] == b.values[i];
            if (!same)
                return false;
        }
        return true;
    }
    // Equal arrays always have the same count, so hashing by count agrees with equals, though
    // different arrays of the same size collide.
    CFHashCode hash() const override { return values.size(); }

    CFArrayCallBacks callBacks {};
    std::vector<const void*> values;
};

extern "C" {

const CFArrayCallBacks kCFTypeArrayCallBacks = { 0, cf::retainCallBack, cf::releaseCallBack, nullptr, cf::equalCallBack };

CFTypeID CFArrayGetTypeID(void) { return cf::kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks)
{
    // A negative count fails, and so does a NULL `values` with a non-zero count; a count of 0 with
    // NULL values makes an empty array.
    if (numValues < 0 || (!values && numValues))
        return nullptr;
    auto* a = new __CFArray();
    // With no table, the callbacks stay zeroed, so values are stored as raw pointers and are
    // neither retained nor released.
    if (callBacks)
        a->callBacks = *callBacks;
    for (CFIndex i = 0; i < numValues; ++i)
        a->values.push_back(a->callBacks.retain ? a->callBacks.retain(nullptr, values[i]) : values[i]);
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    // cf::as gives NULL for a NULL or wrongly typed object, which then counts as an empty array.
    const auto* a = cf::as<__CFArray>(theArray, cf::kArrayTypeID);
    return a ? static_cast<CFIndex>(a->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    const auto* a = cf::as<__CFArray>(theArray, cf::kArrayTypeID);
    if (!a || idx < 0 || static_cast<size_t>(idx) >= a->values.size())
        return nullptr;
    return a->values[static_cast<size_t>(idx)];
}

} // extern "C"
