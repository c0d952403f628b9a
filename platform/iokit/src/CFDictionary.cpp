/*
 * Dictionaries of key and value pointers whose ownership and comparison come from callback tables
 * copied at creation: keep retains on insert, drop releases on removal and destruction, and
 * sameKey/find compare keys through the key callbacks. put is the one insert path behind create,
 * set and add. The mutating calls check isMutable and silently ignore immutable dictionaries. The
 * kCFType tables route to the shared cf helpers, so dictionaries made with them retain their keys
 * and values and compare them by value.
 */
#include "CFCollections.h"

#include <utility>
#include <vector>

// Entries in insertion order; lookups compare keys with the key callbacks'
// equality (pointer identity when there is none). Dictionaries here are
// small (registry properties, matching), so a linear search is enough.
struct __CFDictionary : __CFType {
    __CFDictionary() : __CFType(cf::kDictionaryTypeID) {}
    // Releases each entry's key and value through the callbacks, in insertion order.
    ~__CFDictionary() override
    {
        for (auto& [k, v] : entries)
            drop(k, v);
    }

    // Order does not matter: sizes must match, and every key here must be found in b with an equal
    // value. Equality uses this dictionary's value callbacks and b's key comparison.
    bool equals(const __CFType& o) const override
    {
        const auto& b = static_cast<const __CFDictionary&>(o);
        if (entries.size() != b.entries.size())
            return false;
        for (const auto& [k, v] : entries) {
            const auto* other = b.find(k);
            if (!other)
                return false;
            bool same = valueCallBacks.equal ? valueCallBacks.equal(v, other->second) : v == other->second;
            if (!same)
                return false;
        }
        return true;
    }
    // The hash is the entry count, so equal dictionaries, which always have the same size, hash
    // alike.
    CFHashCode hash() const override { return entries.size(); }

    // With no equal callback, keys match only when they are the same pointer.
    bool sameKey(const void* a, const void* b) const { return keyCallBacks.equal ? keyCallBacks.equal(a, b) : a == b; }

    const std::pair<const void*, const void*>* find(const void* key) const
    {
        for (const auto& e : entries)
            if (sameKey(e.first, key))
                return &e;
        return nullptr;
    }
    std::pair<const void*, const void*>* find(const void* key)
    {
        // The non-const lookup reuses the const one, so both search the same way.
        return const_cast<std::pair<const void*, const void*>*>(std::as_const(*this).find(key));
    }

    const void* keep(const void* key, bool isKey) const
    {
        auto retain = isKey ? keyCallBacks.retain : valueCallBacks.retain;
        // With no retain callback, the pointer is stored as it is. The name `key` is also used for
        // values, and a null allocator is passed to the callback.
        return retain ? retain(nullptr, key) : key;
    }
    void drop(const void* key, const void* value) const
    {
        if (keyCallBacks.release)
            keyCallBacks.release(nullptr, key);
        if (valueCallBacks.release)
            valueCallBacks.release(nullptr, value);
    }

    // Zeroed tables mean no retain, release or equality, so a dictionary created with null
    // callback pointers stores raw pointers and compares them by identity.
    CFDictionaryKeyCallBacks keyCallBacks {};
    CFDictionaryValueCallBacks valueCallBacks {};
    // Set only by CFDictionaryCreateMutable. Set, add and remove do nothing while it is false.
    bool isMutable = false;
    std::vector<std::pair<const void*, const void*>> entries;
};

namespace {

__CFDictionary* dict(CFDictionaryRef d) { return const_cast<__CFDictionary*>(cf::as<__CFDictionary>(d, cf::kDictionaryTypeID)); }

__CFDictionary* make(const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks)
{
    auto* d = new __CFDictionary();
    if (keyCallBacks)
        d->keyCallBacks = *keyCallBacks;
    if (valueCallBacks)
        d->valueCallBacks = *valueCallBacks;
    return d;
}

// Adds or replaces; `replace` and `add` select what happens for a present or absent key.
void put(__CFDictionary* d, const void* key, const void* value, bool replace, bool add)
{
    // A present key keeps its original key object. The new value is retained before the old one is
    // released, so replacing a value with itself never drops its last reference in between.
    if (auto* e = d->find(key)) {
        if (!replace)
            return;
        const void* newValue = d->keep(value, false);
        if (d->valueCallBacks.release)
            d->valueCallBacks.release(nullptr, e->second);
        e->second = newValue;
        return;
    }
    // New entries go at the end, with both key and value retained, which keeps insertion order.
    if (add)
        d->entries.emplace_back(d->keep(key, true), d->keep(value, false));
}

} // namespace

extern "C" {

// Fields in order: version 0, retain, release, no copy-description, equal, hash.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, cf::retainCallBack, cf::releaseCallBack, nullptr, cf::equalCallBack, cf::hashCallBack
};
// Strings are immutable here, so a copy is a retained reference.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = kCFTypeDictionaryKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, cf::retainCallBack, cf::releaseCallBack, nullptr, cf::equalCallBack
};

CFTypeID CFDictionaryGetTypeID(void) { return cf::kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    // A negative count is rejected, and so are null arrays with a non-zero count. Duplicate keys
    // collapse: keys {a, a} with values {1, 2} give one entry a→2 that keeps the first key object.
    if (numValues < 0 || (numValues && (!keys || !values)))
        return nullptr;
    auto* d = make(keyCallBacks, valueCallBacks);
    for (CFIndex i = 0; i < numValues; ++i)
        put(d, keys[i], values[i], true, true);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks)
{
    // The capacity argument is not used; entries grow as needed.
    auto* d = make(keyCallBacks, valueCallBacks);
    d->isMutable = true;
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    auto* d = dict(theDict);
    return d ? static_cast<CFIndex>(d->entries.size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    auto* d = dict(theDict);
    const auto* e = d ? d->find(key) : nullptr;
    // The value is borrowed, not retained. A stored null value looks the same as a missing key;
    // CFDictionaryGetValueIfPresent tells them apart.
    return e ? e->second : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value)
{
    auto* d = dict(theDict);
    const auto* e = d ? d->find(key) : nullptr;
    if (e && value)
        *value = e->second;
    return e != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key)
{
    auto* d = dict(theDict);
    return d && d->find(key);
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values)
{
    auto* d = dict(theDict);
    if (!d)
        return;
    // Both arrays must hold CFDictionaryGetCount entries, and either may be null. They are filled
    // in insertion order with borrowed pointers.
    for (size_t i = 0; i < d->entries.size(); ++i) {
        if (keys)
            keys[i] = d->entries[i].first;
        if (values)
            values[i] = d->entries[i].second;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context)
{
    auto* d = dict(theDict);
    if (!d || !applier)
        return;
    // The applier sees entries in insertion order, with borrowed keys and values.
    for (const auto& [k, v] : d->entries)
        applier(k, v, context);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    if (auto* d = dict(theDict); d && d->isMutable)
        put(d, key, value, true, true);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    if (auto* d = dict(theDict); d && d->isMutable)
        put(d, key, value, false, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key)
{
    auto* d = dict(theDict);
    if (!d || !d->isMutable)
        return;
    // The entry is copied and erased before drop, so release callbacks run when the dictionary no
    // longer holds it. A missing key changes nothing.
    for (auto it = d->entries.begin(); it != d->entries.end(); ++it) {
        if (d->sameKey(it->first, key)) {
            auto entry = *it;
            d->entries.erase(it);
            d->drop(entry.first, entry.second);
            return;
        }
    }
}

} // extern "C"
