// PCI configuration space of the card: a type-0 header with two 64 KiB
// memory BARs, the identity from the card's configuration, and a command
// register whose memory-space and bus-master bits gate the card.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "CardConfig.h"

namespace vcard {

namespace cfg {
constexpr uint32_t kVendorId  = 0x00;
constexpr uint32_t kDeviceId  = 0x02;
constexpr uint32_t kCommand   = 0x04;
constexpr uint32_t kStatus    = 0x06;
constexpr uint32_t kRevision  = 0x08;
constexpr uint32_t kBar0      = 0x10;
constexpr uint32_t kBar1      = 0x14;
constexpr uint32_t kSubsystemVendorId = 0x2C;
constexpr uint32_t kSubsystemId = 0x2E;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;

constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint16_t kCommandBusMaster   = 0x0004;
constexpr size_t kSize = 4096;
} // namespace cfg

class ConfigSpace {
public:
    explicit ConfigSpace(const CardConfig& config);

    // Widths 1, 2 and 4, naturally aligned and inside the space; anything
    // else is refused (false) and leaves `value` / the space untouched.
    bool read(uint64_t offset, unsigned width, uint32_t& value) const;
    bool write(uint64_t offset, unsigned width, uint32_t value);

    bool memorySpaceEnabled() const { return command() & cfg::kCommandMemorySpace; }
    bool busMasterEnabled() const { return command() & cfg::kCommandBusMaster; }

private:
    uint16_t command() const;
    void put(uint32_t offset, unsigned width, uint32_t value, uint32_t writableMask);

    std::array<uint8_t, cfg::kSize> mBytes {};
    std::array<uint8_t, cfg::kSize> mWritable {}; // bit mask of writable bits per byte
};

} // namespace vcard
