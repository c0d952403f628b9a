/*
 * An ordered array that retains each object it stores and releases all of them in free.
 */
#include <DriverKit/OSArray.h>

OSDefineMetaClassAndStructors(OSArray, OSObject);

OSArray* OSArray::withCapacity(uint32_t capacity)
{
    auto* array = new OSArray;
    array->mItems.reserve(capacity);
    return array;
}

bool OSArray::setObject(const OSMetaClassBase* value)
{
    // Values that are not OSObjects are refused, and nothing is stored.
    auto* object = OSDynamicCast(OSObject, value);
    if (!object)
        return false;
    object->retain();
    mItems.push_back(object);
    return true;
}

OSObject* OSArray::getObject(uint32_t index) const
{
    // An index out of range gives null; no reference is added for the caller.
    return index < mItems.size() ? mItems[index] : nullptr;
}

uint32_t OSArray::getCount() const
{
    return uint32_t(mItems.size());
}

void OSArray::free()
{
    for (auto* object : mItems)
        object->release();
    mItems.clear();
    OSObject::free();
}
