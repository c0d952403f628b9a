// Sample frame layouts of the card's audio path and its loopback.
//
// Host-to-card frame, 128 bytes: 32 little-endian 32-bit slots. Slots 0-15
// are the output samples of hardware channels 0-15; slots 16-31 are a second
// bank that the card ignores.
//
// Card-to-host frame, 64 bytes: 16 little-endian 32-bit slots; slot k is the
// input sample of hardware channel k.
//
// The audio path is a loopback: card-to-host frame channel k carries
// host-to-card slot k of the frame at the same position in the transfer. On
// the 8-channel model the channels 8-15 do not exist and their card-to-host
// slots read 0. A transfer whose host-to-card side failed delivers silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vcard {

constexpr size_t kSlotBytes = 4;
constexpr size_t kH2CSlotsPerFrame = 32;
constexpr size_t kC2HSlotsPerFrame = 16;
constexpr size_t kH2CFrameBytes = kH2CSlotsPerFrame * kSlotBytes; // 128
constexpr size_t kC2HFrameBytes = kC2HSlotsPerFrame * kSlotBytes; // 64

// Fills `frames` card-to-host frames from as many host-to-card frames (or with
// silence when `h2c` is null), for a card with `channels` channels. Frame by
// frame, straight from one host buffer into the other; memmove keeps it
// defined whatever memory the two sides share.
inline void loopbackFrames(const uint8_t* h2c, uint8_t* c2h, size_t frames, unsigned channels)
{
    if (!h2c) {
        std::memset(c2h, 0, frames * kC2HFrameBytes);
        return;
    }
    if (channels >= kC2HSlotsPerFrame) {
        // Every slot carries a channel: one fixed-size copy per frame.
        for (size_t f = 0; f < frames; ++f)
            std::memmove(c2h + f * kC2HFrameBytes, h2c + f * kH2CFrameBytes, kC2HFrameBytes);
        return;
    }
    const size_t used = channels * kSlotBytes;
    for (size_t f = 0; f < frames; ++f) {
        uint8_t* out = c2h + f * kC2HFrameBytes;
        std::memmove(out, h2c + f * kH2CFrameBytes, used);
        std::memset(out + used, 0, kC2HFrameBytes - used);
    }
}

} // namespace vcard
