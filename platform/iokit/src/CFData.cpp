/*
 * Immutable byte buffers: CFDataCreate copies the caller's bytes into a vector, and each getter
 * reads that vector through dat. Because dat returns null for anything that is not data, every
 * getter falls back to 0, null or doing nothing on a foreign or null reference.
 */
#include "CFObject.h"

#include <cstring>
#include <vector>

struct __CFData : __CFType {
    __CFData() : __CFType(cf::kDataTypeID) {}
    bool equals(const __CFType& o) const override { return bytes == static_cast<const __CFData&>(o).bytes; }
    // The hash is the byte count, so data with equal bytes always hashes alike.
    CFHashCode hash() const override { return bytes.size(); }
    std::vector<UInt8> bytes;
};

static const __CFData* dat(CFDataRef d) { return cf::as<__CFData>(d, cf::kDataTypeID); }

extern "C" {

CFTypeID CFDataGetTypeID(void) { return cf::kDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    // A negative length is rejected, and so is a null buffer with a non-zero length; a null buffer
    // with length 0 gives empty data.
    if (length < 0 || (!bytes && length))
        return nullptr;
    auto* d = new __CFData();
    if (length)
        d->bytes.assign(bytes, bytes + length);
    return d;
}

CFIndex CFDataGetLength(CFDataRef theData)
{
    const auto* d = dat(theData);
    return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef theData)
{
    const auto* d = dat(theData);
    // Empty data gives a null pointer rather than a pointer to zero bytes.
    return d && !d->bytes.empty() ? d->bytes.data() : nullptr;
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer)
{
    const auto* d = dat(theData);
    // The range must lie inside the bytes: for 10 bytes, location 8 length 2 copies two bytes,
    // while length 3 copies nothing and leaves the buffer untouched.
    if (!d || !buffer || range.location < 0 || range.length < 0
        || static_cast<size_t>(range.location) + static_cast<size_t>(range.length) > d->bytes.size())
        return;
    std::memcpy(buffer, d->bytes.data() + range.location, static_cast<size_t>(range.length));
}

} // extern "C"
