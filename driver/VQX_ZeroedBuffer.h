// Buffers the driver shares with the card: sized, zeroed, and seen at their
// CPU address.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <cstdint>
#include <cstring>

// Sets the buffer's length, zeroes it and returns its CPU address (null
// without a buffer or an address).
inline uint8_t* VQXZeroedAddress(IOBufferMemoryDescriptor* buffer, uint64_t length)
{
    if (!buffer) {
        return nullptr;
    }
    buffer->SetLength(length);
    IOAddressSegment range{};
    if (buffer->GetAddressRange(&range) != kIOReturnSuccess || range.address == 0) {
        return nullptr;
    }
    auto* address = reinterpret_cast<uint8_t*>(range.address);
    std::memset(address, 0, range.length);
    return address;
}
