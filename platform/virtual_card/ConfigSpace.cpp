/*
 * Keeps the card's configuration space as two parallel byte arrays: the values, and a mask of
 * writable bits for each byte. The constructor fills both once through put. read assembles
 * little-endian values from the bytes. write merges each byte under its mask, so read-only bits
 * keep their constructor values. Both refuse widths other than 1, 2 and 4, unaligned offsets, and
 * ranges that run past the 4096 bytes.
 */
#include "ConfigSpace.h"

namespace vcard {

namespace {
constexpr uint32_t kClassMultimediaOther = 0x048000; // class code, high three bytes at 0x09
// Only the upper 16 bits are writable, so writing all ones to a BAR reads back 0xFFFF0000, which
// reports the 64 KiB size. The low bits stay 0, which marks a 32-bit, non-prefetchable memory BAR.
constexpr uint32_t kBarAddressMask = 0xFFFF0000;      // 64 KiB, 32-bit, non-prefetchable
constexpr uint32_t kBar0Address = 0xA0000000;
constexpr uint32_t kBar1Address = 0xA0010000;
// I/O space, memory space, bus master, parity, SERR, INTx disable.
constexpr uint32_t kCommandWritable = 0x0547;

bool validAccess(uint64_t offset, unsigned width)
{
    if (width != 1 && width != 2 && width != 4)
        return false;
    if (offset % width != 0)
        return false;
    // Checked after alignment. For example, offset 4094 with width 2 ends exactly at 4096 and
    // passes, while offset 4096 with width 1 fails.
    return offset + width <= cfg::kSize;
}
} // namespace

ConfigSpace::ConfigSpace(const CardConfig& config)
{
    put(cfg::kVendorId, 2, config.vendorId, 0);
    put(cfg::kDeviceId, 2, config.deviceId, 0);
    put(cfg::kCommand, 2, 0, kCommandWritable);
    // One dword at 0x08 holds the revision 0x01 in its low byte and the class code in the upper
    // three: (0x048000 << 8) | 1 = 0x04800001. None of it is writable.
    put(cfg::kRevision, 4, (kClassMultimediaOther << 8) | 0x01, 0);
    put(cfg::kBar0, 4, kBar0Address, kBarAddressMask);
    put(cfg::kBar1, 4, kBar1Address, kBarAddressMask);
    put(cfg::kSubsystemVendorId, 2, config.vendorId, 0);
    put(cfg::kSubsystemId, 2, config.deviceId, 0);
    put(cfg::kInterruptLine, 1, 0, 0xFF);
    put(cfg::kInterruptPin, 1, 1, 0);
}

void ConfigSpace::put(uint32_t offset, unsigned width, uint32_t value, uint32_t writableMask)
{
    for (unsigned i = 0; i < width; ++i) {
        mBytes[offset + i] = uint8_t(value >> (8 * i));
        mWritable[offset + i] = uint8_t(writableMask >> (8 * i));
    }
}

bool ConfigSpace::read(uint64_t offset, unsigned width, uint32_t& value) const
{
    if (!validAccess(offset, width))
        return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint32_t(mBytes[offset + i]) << (8 * i);
    value = v;
    return true;
}

bool ConfigSpace::write(uint64_t offset, unsigned width, uint32_t value)
{
    if (!validAccess(offset, width))
        return false;
    for (unsigned i = 0; i < width; ++i) {
        uint8_t mask = mWritable[offset + i];
        uint8_t byte = uint8_t(value >> (8 * i));
        // Masked bits take the new value and the rest keep the old one. For example, writing
        // 0xFFFF to the command register sets only the 0x0547 bits.
        mBytes[offset + i] = uint8_t((mBytes[offset + i] & ~mask) | (byte & mask));
    }
    return true;
}

uint16_t ConfigSpace::command() const
{
    return uint16_t(mBytes[cfg::kCommand] | (mBytes[cfg::kCommand + 1] << 8));
}

} // namespace vcard
