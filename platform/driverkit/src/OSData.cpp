/*
 * A growable byte buffer: withBytes copies into a fresh object through appendBytes, and equality
 * compares the bytes only.
 */
#include <DriverKit/OSData.h>

OSDefineMetaClassAndStructors(OSData, OSObject);

OSData* OSData::withBytes(const void* bytes, size_t length)
{
    // Null bytes are allowed only with length 0, giving an empty object.
    if (!bytes && length)
        return nullptr;
    auto* data = new OSData;
    data->appendBytes(bytes, length);
    return data;
}

OSData* OSData::withCapacity(uint32_t capacity)
{
    auto* data = new OSData;
    data->mBytes.reserve(capacity);
    return data;
}

bool OSData::appendBytes(const void* bytes, size_t length)
{
    // Appending zero bytes succeeds even with a null pointer.
    if (!length)
        return true;
    if (!bytes)
        return false;
    auto* p = static_cast<const uint8_t*>(bytes);
    mBytes.insert(mBytes.end(), p, p + length);
    return true;
}

const void* OSData::getBytesNoCopy() const
{
    // Empty data reports null, not a pointer into an empty vector.
    return mBytes.empty() ? nullptr : mBytes.data();
}

size_t OSData::getLength() const
{
    return mBytes.size();
}

bool OSData::isEqualTo(const OSMetaClassBase* other) const
{
    auto* data = OSDynamicCast(OSData, other);
    return data && data->mBytes == mBytes;
}
