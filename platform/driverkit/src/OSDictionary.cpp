/*
 * A dictionary keyed by copied strings, stored in insertion order in a vector and searched
 * linearly. Each stored value is retained; replacing or removing a value releases the old one, and
 * free releases all that remain.
 */
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSString.h>

#include <algorithm>

OSDefineMetaClassAndStructors(OSDictionary, OSObject);

OSDictionary* OSDictionary::withCapacity(uint32_t capacity)
{
    auto* dictionary = new OSDictionary;
    dictionary->mEntries.reserve(capacity);
    return dictionary;
}

bool OSDictionary::setObject(const char* key, const OSMetaClassBase* value)
{
    auto* object = OSDynamicCast(OSObject, value);
    if (!key || !object)
        return false;
    // Retained before the search, so setting the same object again under its own key does not free
    // it when the old value is released.
    object->retain();
    for (auto& entry : mEntries) {
        if (entry.first == key) {
            entry.second->release();
            entry.second = object;
            return true;
        }
    }
    mEntries.emplace_back(key, object);
    return true;
}

bool OSDictionary::setObject(const OSString* key, const OSMetaClassBase* value)
{
    return key && setObject(key->getCStringNoCopy(), value);
}

OSObject* OSDictionary::getObject(const char* key) const
{
    if (!key)
        return nullptr;
    for (auto& entry : mEntries) {
        if (entry.first == key)
            return entry.second;
    }
    return nullptr;
}

OSObject* OSDictionary::getObject(const OSString* key) const
{
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

void OSDictionary::removeObject(const char* key)
{
    if (!key)
        return;
    auto it = std::find_if(mEntries.begin(), mEntries.end(), [key](auto& entry) { return entry.first == key; });
    if (it == mEntries.end())
        return;
    // The pointer is taken before erase, since the iterator is invalid afterwards.
    OSObject* object = it->second;
    mEntries.erase(it);
    object->release();
}

uint32_t OSDictionary::getCount() const
{
    return uint32_t(mEntries.size());
}

// Calls block on the entries in insertion order, stopping with true as soon as block returns true;
// false means every entry was visited.
bool OSDictionary::iterate(const std::function<bool(const char* key, OSObject* value)>& block) const
{
    for (auto& entry : mEntries) {
        if (block(entry.first.c_str(), entry.second))
            return true;
    }
    return false;
}

void OSDictionary::free()
{
    for (auto& entry : mEntries)
        entry.second->release();
    mEntries.clear();
    OSObject::free();
}
