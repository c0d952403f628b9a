// The card's registers as the driver uses them.
// BAR0 is the card's own register file; BAR1 the XDMA core.
#pragma once

#include <cstdint>

// BAR indices (IOPCIDevice memory index).
constexpr uint8_t kBAR0 = 0;
constexpr uint8_t kBAR1 = 1;

// BAR0, fixed offsets.
constexpr uint32_t kRegFirmwareVersion    = 0x000;
constexpr uint32_t kRegBoardIds           = 0x00C;
constexpr uint32_t kRegFrameControl0      = 0x014;
constexpr uint32_t kRegFrameControl1      = 0x018;
constexpr uint32_t kRegStreamInit0        = 0x020;
constexpr uint32_t kRegStreamInit1        = 0x024;
constexpr uint32_t kRegStreamInit2        = 0x028;
constexpr uint32_t kRegStreamInit3        = 0x02C;
constexpr uint32_t kRegStreamInit4        = 0x064;
constexpr uint32_t kRegStreamInit5        = 0x068;
constexpr uint32_t kRegFramesPerTransfer  = 0x100;
constexpr uint32_t kRegAudioControl       = 0x200;
constexpr uint32_t kRegH2CTableAddrLo     = 0x210;
constexpr uint32_t kRegH2CTableAddrHi     = 0x214;
constexpr uint32_t kRegH2CTableCount      = 0x218;
constexpr uint32_t kRegH2CCurrentIndex    = 0x21C;
constexpr uint32_t kRegC2HTableAddrLo     = 0x220;
constexpr uint32_t kRegC2HTableAddrHi     = 0x224;
constexpr uint32_t kRegC2HTableCount      = 0x228;
constexpr uint32_t kRegC2HCurrentIndex    = 0x22C;
constexpr uint32_t kRegCircuitSelect0     = 0x300;
constexpr uint32_t kRegCircuitSelect1     = 0x304;
constexpr uint32_t kRegTemperature0       = 0x30C;
constexpr uint32_t kRegTemperature1       = 0x310;
constexpr uint32_t kRegCodecCommand       = 0x314;
constexpr uint32_t kRegErrorStatus        = 0x608;
constexpr uint32_t kRegCalibrationPointer = 0x704;
constexpr uint32_t kRegCalibrationData    = 0x708;
constexpr uint32_t kRegWordClockEstimate  = 0x900;

// BAR0, registers that move with the firmware: offsets from firmware
// 0x1000008 on, and the older ones used below it.
constexpr uint32_t kFirmwareNewLayout = 0x1000008;

constexpr uint32_t kRegControlA           = 0x500, kRegControlA_Legacy           = 0x080;
constexpr uint32_t kRegControlB           = 0x504, kRegControlB_Legacy           = 0x084;
constexpr uint32_t kRegControlC           = 0x508, kRegControlC_Legacy           = 0x088;
constexpr uint32_t kRegNvmControl         = 0x700, kRegNvmControl_Legacy         = 0x100;
constexpr uint32_t kRegNvmUpdateStart     = 0x70C, kRegNvmUpdateStart_Legacy     = 0x10C;
constexpr uint32_t kRegInterruptStatus    = 0x400, kRegInterruptStatus_Legacy    = 0x074;
constexpr uint32_t kRegInterruptEnable    = 0x404, kRegInterruptEnable_Legacy    = 0x078;

// Audio-control bits.
constexpr uint32_t kAudioControlStreamEnable   = 0x80000000;
constexpr uint32_t kAudioControlBit27          = 0x08000000;
constexpr uint32_t kAudioControlRateShift      = 24;
constexpr uint32_t kAudioControlRateMask       = 0x07000000;
constexpr uint32_t kAudioControlExternalClock  = 0x00100000;
constexpr uint32_t kAudioControlCodecEnable    = 0x00000004;

// Interrupt status and enable bits.
constexpr uint32_t kInterruptTiming       = 0x1;
constexpr uint32_t kInterruptUpdateDone   = 0x2;

// NVM control.
constexpr uint32_t kNvmCalibrationReady   = 0x20000; // bit 17

// Firmware from which the higher rates use more frames per transfer.
constexpr uint32_t kFirmwareLargeTransfers = 0x1000013;

// BAR1, XDMA interrupt block.
constexpr uint32_t kXdmaUserIrqEnableW1S  = 0x2008;
constexpr uint32_t kXdmaUserIrqEnableW1C  = 0x200C;
constexpr uint32_t kXdmaUserIrqRequest    = 0x2040;

// Models, by PCI device id & 0xF0FF.
constexpr uint16_t kDeviceIdMask          = 0xF0FF;
constexpr uint16_t kModel16Channels       = 0xA016;
constexpr uint16_t kModel8Channels        = 0xA008;
