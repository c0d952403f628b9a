// What one virtual VQX card is: its model, identity, firmware, XDMA channels,
// NVM contents, sensors and interrupt vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcard {

enum class Model { Channels16, Channels8 };

constexpr uint16_t kVendorId          = 0x1E5A;
// Default device ids: bits outside 0xF0FF are set on purpose, so a driver
// that forgets its mask sees an unknown model.
constexpr uint16_t kDeviceId16Channels = 0xA316;
constexpr uint16_t kDeviceId8Channels  = 0xA308;

constexpr uint64_t kInterruptTypeMsi = 0x10000;
constexpr size_t kCalibrationWords = 64;

// The XDMA channels the core presents.
struct XdmaChannels {
    bool h2c0 = true;
    bool h2c1 = false;
    bool c2h0 = true;
    bool c2h1 = false;
};

struct CardConfig {
    Model model = Model::Channels16;
    uint16_t vendorId = kVendorId;
    uint16_t deviceId = kDeviceId16Channels;
    uint32_t firmwareVersion = 0x01000013; // BAR0 0x000
    uint32_t boardIds = 0x00000021;        // BAR0 0x00C: revision 2, id 1
    XdmaChannels xdma;
    std::array<uint32_t, kCalibrationWords> calibration = defaultCalibration();
    uint32_t temperature0 = 0x2A4; // 12-bit readings
    uint32_t temperature1 = 0x2B9;
    // Interrupt vectors by index; an entry with bit 16 set is an MSI.
    std::vector<uint64_t> interruptTypes { kInterruptTypeMsi };
    // Microseconds after the load command until the calibration reads ready.
    uint32_t calibrationReadyDelayUs = 0;
    // Thunderbolt tunnel endpoint, carried for the platform to publish in the
    // provider chain as "Tunnel Endpoint GUID" and "Tunnel Endpoint Device
    // Model ID" data properties; empty when the card is not behind a tunnel.
    std::vector<uint8_t> tunnelGuid;
    std::vector<uint8_t> tunnelModel;

    static CardConfig sixteenChannel() { return CardConfig {}; }
    static CardConfig eightChannel()
    {
        CardConfig config;
        config.model = Model::Channels8;
        config.deviceId = kDeviceId8Channels;
        return config;
    }

    unsigned channelCount() const { return model == Model::Channels16 ? 16 : 8; }

    static std::array<uint32_t, kCalibrationWords> defaultCalibration()
    {
        std::array<uint32_t, kCalibrationWords> words {};
        for (uint32_t i = 0; i < kCalibrationWords; ++i)
            words[i] = 0x00C10000u | (i * 0x101u);
        return words;
    }
};

} // namespace vcard
