// BAR0 of the virtual VQX card: the card's own register file.
// Offsets, bits and the firmware-dependent placement of seven registers.
#pragma once

#include <cstdint>

namespace vcard::reg {

constexpr uint64_t kBarSize = 0x10000; // both BARs are 64 KiB

// Fixed offsets (every firmware).
constexpr uint32_t kFirmwareVersion    = 0x000;
constexpr uint32_t kBoardIds           = 0x00C;
constexpr uint32_t kFrameControl0      = 0x014;
constexpr uint32_t kFrameControl1      = 0x018;
constexpr uint32_t kStreamInit0        = 0x020;
constexpr uint32_t kStreamInit3        = 0x02C;
constexpr uint32_t kStreamInit4        = 0x064;
constexpr uint32_t kStreamInit5        = 0x068;
constexpr uint32_t kFramesPerTransfer  = 0x100;
constexpr uint32_t kAudioControl       = 0x200;
constexpr uint32_t kH2CTableAddrLo     = 0x210;
constexpr uint32_t kH2CTableAddrHi     = 0x214;
constexpr uint32_t kH2CTableCount      = 0x218;
constexpr uint32_t kH2CCurrentIndex    = 0x21C;
constexpr uint32_t kC2HTableAddrLo     = 0x220;
constexpr uint32_t kC2HTableAddrHi     = 0x224;
constexpr uint32_t kC2HTableCount      = 0x228;
constexpr uint32_t kC2HCurrentIndex    = 0x22C;
constexpr uint32_t kCircuitSelect0     = 0x300;
constexpr uint32_t kCircuitSelect1     = 0x304;
constexpr uint32_t kTemperature0       = 0x30C;
constexpr uint32_t kTemperature1       = 0x310;
constexpr uint32_t kCodecCommand       = 0x314;
constexpr uint32_t kErrorStatus        = 0x608;
constexpr uint32_t kCalibrationPointer = 0x704;
constexpr uint32_t kCalibrationData    = 0x708;
constexpr uint32_t kWordClockEstimate  = 0x900;

// Firmware from which the seven movable registers sit at their newer offsets.
constexpr uint32_t kFirmwareNewLayout = 0x1000008;

// NVM control also answers at 0x700 on every firmware: the calibration store
// is committed there whatever the layout.
constexpr uint32_t kNvmControlFixed = 0x700;

// Where the seven movable registers are for one firmware. In the older layout
// NVM control shares 0x100 with frames per transfer.
struct RegisterLayout {
    bool legacy;
    uint32_t controlA, controlB, controlC;
    uint32_t nvmControl, nvmUpdateStart;
    uint32_t interruptStatus, interruptEnable;

    static constexpr RegisterLayout forFirmware(uint32_t firmware)
    {
        if (firmware < kFirmwareNewLayout)
            return { true, 0x080, 0x084, 0x088, 0x100, 0x10C, 0x074, 0x078 };
        return { false, 0x500, 0x504, 0x508, 0x700, 0x70C, 0x400, 0x404 };
    }
};

// Audio control.
constexpr uint32_t kStreamingEnable   = 0x80000000; // bit 31
constexpr uint32_t kRateCodeShift     = 24;          // bits 26-24
constexpr uint32_t kRateCodeMask      = 0x7;
constexpr uint32_t kExternalWordClock = 0x00100000; // bit 20, driven by the card

// Interrupt status and enable.
constexpr uint32_t kInterruptTiming      = 0x1;
constexpr uint32_t kInterruptUpdateDone  = 0x2;
constexpr uint32_t kFrameCounterShift    = 8;        // bits 15-8 of the status
constexpr uint32_t kImplementedInterruptEnables = kInterruptTiming | kInterruptUpdateDone;

// NVM control: command words (a command is the word written after an arming 1)
// and the status bit read back.
constexpr uint32_t kNvmArm              = 0x1;
constexpr uint32_t kNvmLoadCalibration  = 0x10;
constexpr uint32_t kNvmCommitCalibration = 0x8;
constexpr uint32_t kNvmErase            = 0x0;
constexpr uint32_t kNvmCalibrationReady = 0x20000;   // bit 17

// Circuit selection.
constexpr uint32_t kCircuitLatch    = 0x20000; // bit 17: take bits 15-0
constexpr uint32_t kCircuitReset    = 0x40000; // bit 18: selection back to 0
constexpr uint32_t kCircuitBitsMask = 0xFFFF;

// Error status bits set by the card's own DMA faults (an injected error word
// is ORed in). The register clears when read.
constexpr uint32_t kErrorH2CDescriptor = 0x1; // host-to-card descriptor failed its check
constexpr uint32_t kErrorC2HDescriptor = 0x2; // card-to-host descriptor failed its check
constexpr uint32_t kErrorDmaAddress    = 0x4; // DMA to or from an unmapped bus address
constexpr uint32_t kErrorBusMaster     = 0x8; // DMA needed while bus mastering was off

// Temperature readings have 12 significant bits.
constexpr uint32_t kTemperatureMask = 0xFFF;

// Word-clock estimate units per hertz.
constexpr double kWordClockUnitsPerHz = 2.147483648;

} // namespace vcard::reg
