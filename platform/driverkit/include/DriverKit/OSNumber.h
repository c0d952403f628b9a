// An unsigned number of 8, 16, 32 or 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include <DriverKit/OSObject.h>

class OSNumber : public OSObject {
public:
    // The value is cut to `numberOfBits`; null for any width but 8, 16, 32 or 64.
    static OSNumber* withNumber(uint64_t value, size_t numberOfBits);

    uint8_t unsigned8BitValue() const;
    uint16_t unsigned16BitValue() const;
    uint32_t unsigned32BitValue() const;
    uint64_t unsigned64BitValue() const;
    size_t numberOfBits() const;
    bool isEqualTo(const OSMetaClassBase* other) const override;

private:
    uint64_t mValue = 0;
    size_t mBits = 64;
};
