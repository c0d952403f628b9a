// The clock text of the status panel from a unit's audio-control word,
// word-clock estimate and firmware word.
#include "ClockText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Bit 20 of the audio-control word. The table expects updateClock to return true exactly when this
// bit is set, and an external clock to show the measured estimate instead of a rate code.
constexpr uint32_t kExternal = 1u << 20;
// A firmware word at or above 0x01000011, the first one whose texts carry a rate. The old-firmware
// rows use 0x01000010 and 0x01000000 to get the bare words instead.
constexpr uint32_t kFirmware = 0x01000013u;

// The estimate the card reports for a clock of `kHz`.
uint32_t estimateFor(double kHz) { return static_cast<uint32_t>(std::llround(kHz * 1000.0 * 2.147483648)); }

// Puts an internal rate code in the top byte of the control word. The table maps codes 0 to 7 to
// 44.1, 88.2, 176.4, 44.1, 48, 96, 192 and 44.1 kHz.
uint32_t rateCode(uint32_t code) { return code << 24; }

// One row: the three inputs handed to updateClock and the clock text it must write.
struct ClockCase {
    const char* name;
    uint32_t audioControl;
    uint32_t estimate;
    uint32_t firmware;
    const char* clockText;
};

// Walks the snapping windows around nominal rates. 48.47 still reads 48 but 48.5 does not, and
// 193.9 reads 192 but 193.95 does not. Outside any window the rate shows to the nearest tenth, so
// 49.9999 becomes 50 and is shown whole.
TEST(ClockText, ClockTextFromControlWordEstimateAndFirmware)
{
    const ClockCase cases[] = {
        { "just under 48 snaps to 48", kExternal, estimateFor(47.9999), kFirmware, "ext, 48 kHz" },
        { "just above 48 snaps to 48", kExternal, estimateFor(48.2), kFirmware, "ext, 48 kHz" },
        { "near the top of 48's window", kExternal, estimateFor(48.47), kFirmware, "ext, 48 kHz" },
        { "just past 48's window", kExternal, estimateFor(48.5), kFirmware, "ext, 48.5 kHz" },
        { "just above 44.1 snaps to 44.1", kExternal, estimateFor(44.5), kFirmware, "ext, 44.1 kHz" },
        { "just above 192 snaps to 192", kExternal, estimateFor(193.9), kFirmware, "ext, 192 kHz" },
        { "44.1 shows its tenth", kExternal, estimateFor(44.1), kFirmware, "ext, 44.1 kHz" },
        { "outside every window: nearest tenth", kExternal, estimateFor(49.9999), kFirmware, "ext, 50 kHz" },
        { "45.47 rounds to 45.5", kExternal, estimateFor(45.47), kFirmware, "ext, 45.5 kHz" },
        { "within 1% of 96", kExternal, estimateFor(95.5), kFirmware, "ext, 96 kHz" },
        { "just past 192's window", kExternal, estimateFor(193.95), kFirmware, "ext, 193.9 kHz" },
        { "88.2", kExternal, estimateFor(88.2), kFirmware, "ext, 88.2 kHz" },
        { "176.4", kExternal, estimateFor(176.4), kFirmware, "ext, 176.4 kHz" },
        { "no estimate", kExternal, 0xFFFFFFFFu, kFirmware, "ext, 0 kHz" },
        { "internal: the code, not the estimate", rateCode(5), estimateFor(48.0), kFirmware, "int, 96 kHz" },
        { "code 0", rateCode(0), 0, kFirmware, "int, 44.1 kHz" },
        { "code 1", rateCode(1), 0, kFirmware, "int, 88.2 kHz" },
        { "code 2", rateCode(2), 0, kFirmware, "int, 176.4 kHz" },
        { "code 3", rateCode(3), 0, kFirmware, "int, 44.1 kHz" },
        { "code 4", rateCode(4), 0, kFirmware, "int, 48 kHz" },
        { "code 6", rateCode(6), 0, kFirmware, "int, 192 kHz" },
        { "code 7", rateCode(7), 0, kFirmware, "int, 44.1 kHz" },
        { "all-ones control word: external, code 0", 0xFFFFFFFFu, estimateFor(96.0), kFirmware, "ext, 44.1 kHz" },
        { "old firmware, external", kExternal, estimateFor(48.0), 0x01000010u, "external" },
        { "old firmware, internal", rateCode(4), 0, 0x01000010u, "internal" },
        { "first firmware with a rate", rateCode(4), 0, 0x01000011u, "int, 48 kHz" },
        { "firmware compared unsigned", rateCode(4), 0, 0x80000000u, "int, 48 kHz" },
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh outputs for each row, so no rate or text carries over from the case before.
        double rate = 0.0;
        char rateText[clocktext::kTextSize] = {};
        char clockText[clocktext::kTextSize] = {};
        // For an internal clock the estimate is ignored: the row with a 48 kHz estimate still
        // reads 96 from code 5. The all-ones control word is external, yet it is expected to read
        // 44.1 kHz.
        const bool external = clocktext::updateClock(c.audioControl, c.estimate, c.firmware, rate, rateText, clockText);
        EXPECT_STREQ(clockText, c.clockText);
        // The return value follows bit 20 alone, for the old-firmware rows and the all-ones word
        // too.
        EXPECT_EQ(external, (c.audioControl & kExternal) != 0);
    }
}

// Snapped rates are the float nominal values widened to double, so 44.1 must equal double(44.1f),
// not the double 44.1. 48 is exact in float, and 176.0 falls inside 176.4's window. 45.47 is in no
// window and is rounded to a tenth, hence the tolerant comparison.
TEST(ClockText, SnappedRatesAreTheSinglePrecisionNominalRates)
{
    EXPECT_EQ(clocktext::measuredRateKHz(estimateFor(44.1)), static_cast<double>(44.1f));
    EXPECT_EQ(clocktext::measuredRateKHz(estimateFor(47.9999)), 48.0);
    EXPECT_EQ(clocktext::measuredRateKHz(estimateFor(176.0)), static_cast<double>(176.4f));
    EXPECT_DOUBLE_EQ(clocktext::measuredRateKHz(estimateFor(45.47)), 45.5);
}

TEST(ClockText, OldFirmwareKeepsTheLastRate)
{
    double rate = 96.0;
    char rateText[clocktext::kTextSize] = {};
    char clockText[clocktext::kTextSize] = {};
    // Firmware older than the first one with a rate leaves the rate argument alone: 96 stays 96
    // although the estimate says 48 kHz.
    clocktext::updateClock(kExternal, estimateFor(48.0), 0x01000000u, rate, rateText, clockText);
    EXPECT_EQ(rate, 96.0);
    EXPECT_STREQ(rateText, "ernal");
}

TEST(ClockText, RateTextPicksWholeOrTenths)
{
    char text[clocktext::kTextSize];
    // Whole values print with no decimals. Any other value prints one decimal even when it rounds
    // to a whole number, so 48.05 gives 48.0.
    clocktext::formatRateText(text, sizeof text, 48.0);
    EXPECT_STREQ(text, ", 48 kHz");
    clocktext::formatRateText(text, sizeof text, 48.05);
    EXPECT_STREQ(text, ", 48.0 kHz"); // not whole, one decimal shown
    clocktext::formatRateText(text, sizeof text, 1e12);
    EXPECT_STREQ(text, ", 1000000000000.0 kHz"); // beyond 32 bits is never "whole"
}

} // namespace
