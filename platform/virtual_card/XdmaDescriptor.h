// One XDMA descriptor in host memory (32 bytes, little-endian, PG195 format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "XdmaRegisters.h"

namespace vcard {

// Decoded by value from raw host memory; nothing here checks that the magic or length is valid.
struct XdmaDescriptor {
    static constexpr size_t kBytes = 32;

    uint32_t control = 0;
    uint32_t length = 0;
    uint64_t source = 0;
    uint64_t destination = 0;
    uint64_t next = 0;

    // Copies each field from its fixed offset, which memcpy does without alignment demands. The
    // caller must supply at least kBytes readable bytes.
    static XdmaDescriptor fromBytes(const uint8_t* bytes)
    {
        XdmaDescriptor d;
        std::memcpy(&d.control, bytes + 0, 4);
        std::memcpy(&d.length, bytes + 4, 4);
        std::memcpy(&d.source, bytes + 8, 8);
        std::memcpy(&d.destination, bytes + 16, 8);
        std::memcpy(&d.next, bytes + 24, 8);
        return d;
    }

    // The magic sits in the upper 16 bits of the control word; the low bits hold the stop,
    // completed and end-of-packet flags.
    bool hasMagic() const { return (control >> 16) == xdma::kDescriptorMagic; }
    // Only the low 28 bits of the length word count.
    uint32_t byteCount() const { return length & xdma::kDescriptorLengthMask; }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptors are read as little-endian host words");

} // namespace vcard
