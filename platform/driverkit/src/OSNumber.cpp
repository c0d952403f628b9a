/*
 * Numbers of 8, 16, 32 or 64 bits, masked to their width when made; the narrower accessors
 * truncate further, and equality compares values while ignoring width.
 */
#include <DriverKit/OSNumber.h>

OSDefineMetaClassAndStructors(OSNumber, OSObject);

OSNumber* OSNumber::withNumber(uint64_t value, size_t numberOfBits)
{
    if (numberOfBits != 8 && numberOfBits != 16 && numberOfBits != 32 && numberOfBits != 64)
        return nullptr;
    auto* number = new OSNumber;
    number->mBits = numberOfBits;
    // The 64-bit case stands apart because shifting by 64 is undefined; value 0x1FF with 8 bits
    // stores 0xFF.
    number->mValue = numberOfBits == 64 ? value : value & ((uint64_t(1) << numberOfBits) - 1);
    return number;
}

uint8_t OSNumber::unsigned8BitValue() const
{
    return uint8_t(mValue);
}

uint16_t OSNumber::unsigned16BitValue() const
{
    return uint16_t(mValue);
}

uint32_t OSNumber::unsigned32BitValue() const
{
    return uint32_t(mValue);
}

uint64_t OSNumber::unsigned64BitValue() const
{
    return mValue;
}

size_t OSNumber::numberOfBits() const
{
    return mBits;
}

bool OSNumber::isEqualTo(const OSMetaClassBase* other) const
{
    auto* number = OSDynamicCast(OSNumber, other);
    return number && number->mValue == mValue;
}
