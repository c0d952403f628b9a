// Zero-filled memory owned by the driver, held in a shared-memory file so that
// another process can map the same bytes (see driverkit::SharedMemoryHandle).
#pragma once

#include <cstdint>

#include <DriverKit/IOMemoryDescriptor.h>

class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
public:
    // options carry the direction (kIOMemoryDirectionIn/Out/InOut); alignment
    // is 0 or a power of two. The length starts at the capacity.
    static kern_return_t Create(uint64_t options, uint64_t capacity, uint64_t alignment,
                                IOBufferMemoryDescriptor** memory);

    // At most the capacity.
    kern_return_t SetLength(uint64_t length);
    // The CPU address and the current length.
    kern_return_t GetAddressRange(IOAddressSegment* range);

    Backing GetBacking() const override;

protected:
    void free() override;

private:
    uint8_t* mAddress = nullptr;
    uint64_t mCapacity = 0;
    uint64_t mLength = 0;
    uint64_t mMappedSize = 0;
    uint64_t mDirection = 0;
    int mFd = -1;
};
