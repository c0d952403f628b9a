/*
 * Works out a unit's sample rate and clock text from its raw audio-control word, word-clock
 * estimate and firmware word. The estimate is converted to hertz and snapped to a nominal rate.
 * The 3-bit rate code is looked up in a table. updateClock chooses between these two rates by the
 * clock bit and composes the text through formatRateText.
 */
#include "ClockText.h"

#include <cmath>
#include <cstdio>

namespace clocktext {

namespace {

// The word-clock estimate counts 2.147483648 per hertz.
constexpr double kEstimatePerHertz = 2.147483648;

// Nominal rates in kHz, kept in single precision as the card's rate table is.
constexpr float kNominalRates[] = { 44.1f, 48.0f, 88.2f, 96.0f, 176.4f, 192.0f };

// Eight entries, so every 3-bit code indexes in range; codes 0, 3 and 7 all give 44.1.
constexpr double kCodedRates[8] = { 44.1, 88.2, 176.4, 44.1, 48.0, 96.0, 192.0, 44.1 };

} // namespace

double measuredRateKHz(uint32_t wordClockEstimate)
{
    const uint32_t estimate = wordClockEstimate == 0xFFFFFFFFu ? 0 : wordClockEstimate;
    // Both steps pass through float to keep single-precision rounding. Example: an estimate of
    // 103079215 gives about 48000 Hz. That is a k of 48.0, inside the 47.52 to 48.48 window, so 48
    // is returned.
    const double hz = static_cast<double>(static_cast<float>(estimate)) / kEstimatePerHertz;
    const double k = static_cast<double>(static_cast<float>(hz / 1000.0));
    for (float nominal : kNominalRates) {
        const double r = nominal;
        if (k > r * 0.99 && k < r * 1.01)
            return r;
    }
    // Outside every window the hertz value is rounded to 100 Hz; for example, 50049 Hz becomes
    // 50.0 kHz.
    return std::round(hz / 100.0) * 100.0 / 1000.0;
}

double codedRateKHz(uint32_t audioControl) { return kCodedRates[(audioControl >> 24) & 7u]; }

void formatRateText(char* rateText, size_t capacity, double rateKHz)
{
    // The range test keeps the int32_t conversion defined. Huge values and fractional ones both
    // take the one-decimal format.
    const bool whole = std::fabs(rateKHz) < 2147483647.0 && rateKHz == static_cast<double>(static_cast<int32_t>(rateKHz));
    std::snprintf(rateText, capacity, whole ? ", %0.0f kHz" : ", %0.1f kHz", rateKHz);
}

bool updateClock(uint32_t audioControl, uint32_t wordClockEstimate, uint32_t firmwareWord, double& rateKHz,
                 char* rateText, char* clockText)
{
    const bool external = (audioControl & kExternalClockBit) != 0;
    // Old firmware leaves rateKHz untouched.
    if (firmwareWord < kFirstFirmwareWithRate) {
        std::snprintf(rateText, kTextSize, "%s", "ernal");
    } else {
        rateKHz = measuredRateKHz(wordClockEstimate);
        // An all-ones word is no reading: its rate code counts as 0.
        const uint32_t word = audioControl == 0xFFFFFFFFu ? 0 : audioControl;
        // With the external bit clear, the coded rate replaces the measured one. An all-ones word
        // is decoded as 0 here, so its rate is 44.1, while the flag still comes from the raw word:
        // the result is "ext, 44.1 kHz".
        if ((word & kExternalClockBit) == 0)
            rateKHz = codedRateKHz(word);
        formatRateText(rateText, kTextSize, rateKHz);
    }
    std::snprintf(clockText, kTextSize, external ? "ext%s" : "int%s", rateText);
    return external;
}

} // namespace clocktext
