/*
 * Strings copied from C strings; a null C string makes no object and never compares equal.
 */
#include <DriverKit/OSString.h>

#include <cstring>

OSDefineMetaClassAndStructors(OSString, OSObject);

OSString* OSString::withCString(const char* cString)
{
    if (!cString)
        return nullptr;
    auto* string = new OSString;
    string->mValue = cString;
    return string;
}

const char* OSString::getCStringNoCopy() const
{
    return mValue.c_str();
}

size_t OSString::getLength() const
{
    return mValue.size();
}

bool OSString::isEqualTo(const char* cString) const
{
    return cString && mValue == cString;
}

bool OSString::isEqualTo(const OSMetaClassBase* other) const
{
    auto* string = OSDynamicCast(OSString, other);
    // Equal only to another OSString with the same characters, never to an object of another type.
    return string && string->mValue == mValue;
}
