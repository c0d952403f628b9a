// Sample rates and transfer deadlines of the streaming engine.
#pragma once

#include <cstdint>

namespace vcard {

// Rate in hertz for the audio-control rate code (bits 26-24).
constexpr uint32_t sampleRateForCode(uint32_t code)
{
    switch (code & 7) {
    case 4: return 48000;
    case 1: return 88200;
    case 5: return 96000;
    case 2: return 176400;
    case 6: return 192000;
    default: return 44100; // 0, and 3 and 7, which name no rate
    }
}

// Ticks from the stream start to the end of transfer `n` of `frames` frames
// at `rate`, for a timebase of numer/denom nanoseconds per tick. Computed
// from the start every time, so rounding never accumulates.
inline uint64_t ticksUntilTransfer(uint64_t n, uint32_t frames, uint32_t rate, uint32_t numer, uint32_t denom)
{
    unsigned __int128 num = (unsigned __int128)n * frames * 1'000'000'000u * denom;
    unsigned __int128 den = (unsigned __int128)rate * numer;
    return uint64_t(num / den);
}

} // namespace vcard
