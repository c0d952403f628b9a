// BAR1 of the virtual VQX card: the XDMA core, at the offsets and with the
// register bits of Xilinx PG195.
#pragma once

#include <cstdint>

namespace vcard::xdma {

// Targets, as they appear in bits 19-16 of an identifier word.
constexpr uint32_t kTargetH2C        = 0;
constexpr uint32_t kTargetC2H        = 1;
constexpr uint32_t kTargetIrq        = 2;
constexpr uint32_t kTargetConfig     = 3;
constexpr uint32_t kTargetH2CSgdma   = 4;
constexpr uint32_t kTargetC2HSgdma   = 5;
constexpr uint32_t kTargetSgdmaCommon = 6;

constexpr uint32_t kVersion = 0x06;

constexpr uint32_t identifier(uint32_t target, uint32_t channel)
{
    return (0x1FCu << 20) | (target << 16) | (channel << 8) | kVersion;
}

// Block bases.
constexpr uint32_t kTargetShift      = 12;     // target = offset >> 12
constexpr uint32_t kChannelStride    = 0x100;
constexpr uint32_t kChannelsPerTarget = 2;     // this core: channels 0 and 1
constexpr uint32_t kIrqBlock         = 0x2000;
constexpr uint32_t kConfigBlock      = 0x3000;
constexpr uint32_t kSgdmaCommonBlock = 0x6000;

// Channel block registers.
constexpr uint32_t kChIdentifier     = 0x00;
constexpr uint32_t kChControl        = 0x04;
constexpr uint32_t kChControlW1S     = 0x08;
constexpr uint32_t kChControlW1C     = 0x0C;
constexpr uint32_t kChStatus         = 0x40; // read; write 1 to clear
constexpr uint32_t kChStatusRC       = 0x44; // clears when read
constexpr uint32_t kChCompletedCount = 0x48;
constexpr uint32_t kChIntEnable      = 0x90;
constexpr uint32_t kChIntEnableW1S   = 0x94;
constexpr uint32_t kChIntEnableW1C   = 0x98;

// SGDMA block registers.
constexpr uint32_t kSgIdentifier   = 0x00;
constexpr uint32_t kSgDescLow      = 0x80;
constexpr uint32_t kSgDescHigh     = 0x84;
constexpr uint32_t kSgDescAdjacent = 0x88;
constexpr uint32_t kSgDescCredits  = 0x8C;

// IRQ block registers (offsets within the block).
constexpr uint32_t kIrqIdentifier     = 0x00;
constexpr uint32_t kIrqUserMask       = 0x04;
constexpr uint32_t kIrqUserMaskW1S    = 0x08;
constexpr uint32_t kIrqUserMaskW1C    = 0x0C;
constexpr uint32_t kIrqChannelMask    = 0x10;
constexpr uint32_t kIrqChannelMaskW1S = 0x14;
constexpr uint32_t kIrqChannelMaskW1C = 0x18;
constexpr uint32_t kIrqUserRequest    = 0x40;
constexpr uint32_t kIrqChannelRequest = 0x44;
constexpr uint32_t kIrqUserPending    = 0x48;
constexpr uint32_t kIrqChannelPending = 0x4C;

// Channel control bits.
constexpr uint32_t kControlRun = 0x1;

// Channel status bits.
constexpr uint32_t kStatusBusy           = 1u << 0;
constexpr uint32_t kStatusDescStopped    = 1u << 1;
constexpr uint32_t kStatusDescCompleted  = 1u << 2;
constexpr uint32_t kStatusMagicStopped   = 1u << 4;
constexpr uint32_t kStatusInvalidLength  = 1u << 5;
constexpr uint32_t kStatusReadError      = 1u << 9;  // read_error, unsupported request
constexpr uint32_t kStatusDescriptorError = 1u << 19; // desc_error, unsupported request

// Descriptor control word.
constexpr uint32_t kDescriptorMagic      = 0xAD4B;
constexpr uint32_t kDescriptorStop       = 1u << 0;
constexpr uint32_t kDescriptorCompleted  = 1u << 1;
constexpr uint32_t kDescriptorEop        = 1u << 4;
constexpr uint32_t kDescriptorLengthMask = 0x0FFFFFFF;

// User interrupt 0 carries every interrupt of the card.
constexpr uint32_t kUserInterrupt0 = 0x1;

} // namespace vcard::xdma
