/*
 * Checks the simulated card's BAR 0 registers, each test on a fresh card. The tests cover which
 * words ignore writes, which latch, which clear when read, and which follow simulated inputs such
 * as the word clock and the temperatures.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class Bar0RegistersTest : public CardTest {};

TEST_F(Bar0RegistersTest, IdentityWordsAreReadOnly)
{
    CardConfig config;
    config.firmwareVersion = 0x01020304;
    config.boardIds = 0x00000035;
    auto card = makeCard(config);
    wr(*card, reg::kFirmwareVersion, 0);
    wr(*card, reg::kBoardIds, 0);
    EXPECT_EQ(rd(*card, reg::kFirmwareVersion), 0x01020304u);
    EXPECT_EQ(rd(*card, reg::kBoardIds), 0x35u);
}

TEST_F(Bar0RegistersTest, CircuitSelectionLatchesAndResets)
{
    struct Case { std::vector<uint32_t> writes; uint32_t expected; };
    // From the cases: bit 18 (0x40000) clears the register, bit 17 (0x20000) latches bits 15-0 of
    // the write, and with both set the reset comes first, so 0x60000 alone ends at 0.
    const Case cases[] = {
        { { 0x60000 }, 0 },
        { { 0x20000 | 0x00C0 }, 0x00C0 },
        { { 0x20000 | 0x00C0, 0x0003 }, 0x00C0 },        // neither bit: ignored
        { { 0x20000 | 0x00C0, 0x40000 }, 0 },            // reset only
        { { 0x20000 | 0x00C0, 0x60000 | 0x0300 }, 0x0300 }, // reset, then latch
        { { 0xFFFFFFFF }, 0xFFFF },                      // only bits 15-0 are kept
    };
    for (const Case& c : cases) {
        auto card = makeCard();
        for (uint32_t w : c.writes) {
            wr(*card, reg::kCircuitSelect0, w);
            // The same writes go to both circuit registers, so one case list checks both.
            wr(*card, reg::kCircuitSelect1, w);
        }
        EXPECT_EQ(rd(*card, reg::kCircuitSelect0), c.expected) << std::hex << c.writes.back();
        EXPECT_EQ(rd(*card, reg::kCircuitSelect1), c.expected) << std::hex << c.writes.back();
    }
}

TEST_F(Bar0RegistersTest, EightChannelModelHasNoSecondCircuitRegister)
{
    auto card = makeCard(CardConfig::eightChannel());
    // The write to the absent register must not spill into the first one, which keeps only its own
    // 0x30.
    wr(*card, reg::kCircuitSelect1, 0x20000 | 0x000C);
    wr(*card, reg::kCircuitSelect0, 0x20000 | 0x0030);
    EXPECT_EQ(rd(*card, reg::kCircuitSelect1), 0u);
    EXPECT_EQ(rd(*card, reg::kCircuitSelect0), 0x30u);
}

TEST_F(Bar0RegistersTest, ErrorWordIsReturnedOnceThenClears)
{
    auto card = makeCard();
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0u);
    card->setErrorWord(0x10);
    wr(*card, reg::kErrorStatus, 0); // writes do not clear it
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0x10u);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0u);
    card->setErrorWord(0xFFFFFFFF);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0xFFFFFFFFu);
}

TEST_F(Bar0RegistersTest, WordClockDrivesBit20AndTheEstimate)
{
    auto card = makeCard();
    wr(*card, reg::kAudioControl, 0x84100005); // bit 20 written set
    // Bit 20 is 0x00100000: written set with no clock, it reads clear, while the other bits, bit
    // 31 included, read back as written.
    EXPECT_EQ(rd(*card, reg::kAudioControl), 0x84000005u) << "bit 20 follows the clock, not the write";
    EXPECT_EQ(rd(*card, reg::kWordClockEstimate), 0u);

    card->connectWordClock(48000);
    wr(*card, reg::kAudioControl, 0x04000005);
    EXPECT_EQ(rd(*card, reg::kAudioControl), 0x04100005u);
    EXPECT_EQ(rd(*card, reg::kWordClockEstimate), 103079u); // 48000 x 2.147483648

    // The override replaces the computed estimate until it is reset with std::nullopt; after that
    // and a disconnect, bit 20 and the estimate both return to 0.
    card->setWordClockEstimateOverride(0xFFFFFFFF);
    EXPECT_EQ(rd(*card, reg::kWordClockEstimate), 0xFFFFFFFFu);
    card->setWordClockEstimateOverride(std::nullopt);
    card->disconnectWordClock();
    EXPECT_EQ(rd(*card, reg::kAudioControl), 0x04000005u);
    EXPECT_EQ(rd(*card, reg::kWordClockEstimate), 0u);
}

TEST_F(Bar0RegistersTest, TemperaturesKeepTwelveBitsUnderNoise)
{
    auto card = makeCard();
    card->setTemperatures(0x123, 0xFFF);
    wr(*card, reg::kTemperature0, 0); // the driver's reset write changes no reading
    std::set<uint32_t> upper;
    for (int i = 0; i < 16; ++i) {
        uint32_t t0 = rd(*card, reg::kTemperature0), t1 = rd(*card, reg::kTemperature1);
        EXPECT_EQ(t0 & 0xFFF, 0x123u);
        EXPECT_EQ(t1 & 0xFFF, 0xFFFu);
        // The low 12 bits of t1 are all ones, so this checks that the noise in the upper bits
        // never makes the whole word all ones, the value a refused access reads as.
        EXPECT_NE(t1, 0xFFFFFFFFu);
        upper.insert(t0 >> 12);
    }
    EXPECT_GT(upper.size(), 1u) << "the upper bits vary";
}

TEST_F(Bar0RegistersTest, CodecCommandsAreLoggedAndStreamInitIsWriteOnly)
{
    auto card = makeCard();
    for (uint32_t w : { 0x050909u, 0x030707u, 0x062020u })
        wr(*card, reg::kCodecCommand, w);
    EXPECT_EQ(card->codecLog(), (std::vector<uint32_t> { 0x050909, 0x030707, 0x062020 }));
    for (uint32_t off : { 0x020u, 0x024u, 0x028u, 0x02Cu, 0x064u, 0x068u }) {
        wr(*card, off, 0xFFFFFFFF);
        EXPECT_EQ(rd(*card, off), 0u) << off;
    }
}

TEST_F(Bar0RegistersTest, InterruptStatusBitsClearWhenReadAndTheCounterStays)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 4);
    rig.start();
    // 3 × 32 × 10^9 / 48000 is 2,000,000 ticks, the time for three 32-frame transfers at 48000
    // frames a second; one tick more lets the third transfer finish.
    sim::Time::instance().advanceTicks(3 * 32'000'000'000ull / 48000 + 1);
    ASSERT_EQ(card->transfersCompleted(), 3u);
    uint32_t status = card->layout().interruptStatus;
    // The first read has bit 0 set and clears it, while bits 9-8 hold 3, the completed-transfer
    // count, and stay set.
    EXPECT_EQ(rd(*card, status), 0x0301u);
    EXPECT_EQ(rd(*card, status), 0x0300u);
    wr(*card, status, 0); // not writable
    EXPECT_EQ(rd(*card, status), 0x0300u);
}

} // namespace
} // namespace vcard::test
