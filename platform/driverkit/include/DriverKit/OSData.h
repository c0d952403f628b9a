// A growable byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <DriverKit/OSObject.h>

class OSData : public OSObject {
public:
    static OSData* withBytes(const void* bytes, size_t length);
    static OSData* withCapacity(uint32_t capacity);

    bool appendBytes(const void* bytes, size_t length);
    // Null while the data is empty.
    const void* getBytesNoCopy() const;
    size_t getLength() const;
    bool isEqualTo(const OSMetaClassBase* other) const override;

private:
    std::vector<uint8_t> mBytes;
};
