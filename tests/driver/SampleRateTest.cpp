// Rate changes: the audio-control programming on the card, the engine group's
// geometry for each rate, the published rate and the clock constants.
#include <DriverKit/OSNumber.h>

#include "DriverFixture.h"
#include "RegisterSequence.h"

using namespace seq;

namespace {

// One row per rate change: the first six fields set up the card and the driver, and the rest are
// what the change must write to BAR0 and leave in the engine, the ControlBlock and the driver.
struct RateCase {
    const char* name;
    uint32_t rate;
    uint32_t firmware;
    uint32_t boardIds;
    uint32_t audioControlBefore; // what the register holds when the change starts
    bool wordClock;              // the card reports an external word clock (bit 20)
    // Expected:
    uint32_t framesPerTransfer;
    // Each word is expected as a write of BAR0 offset 0x314, between the frames-per-transfer write
    // and the first audio-control word; an empty list, as in r96000_rev1, means no codec write at
    // all.
    std::vector<uint32_t> codecWords;
    uint32_t firstWord;  // written after the rate-independent bits
    uint32_t secondWord; // with streaming enable copied back
    uint32_t bufferFactor;
    uint32_t hwLatency;
};

class SampleRateTest : public DriverFixture, public ::testing::WithParamInterface<RateCase> {
protected:
    // Reads the rate back from a copy of the driver's properties. It returns 0 when the copy
    // fails, the key is missing or the entry is not an OSNumber, so such a failure shows as a
    // mismatch instead of a crash. The copied dictionary is released before returning.
    uint64_t publishedRate()
    {
        OSDictionary* properties = nullptr;
        EXPECT_EQ(driver()->CopyProperties(&properties), kIOReturnSuccess);
        auto* number = properties ? OSDynamicCast(OSNumber, properties->getObject(kVQXPropertySampleRate)) : nullptr;
        const uint64_t value = number ? number->unsigned64BitValue() : 0;
        OSSafeReleaseNULL(properties);
        return value;
    }
};

TEST_P(SampleRateTest, ProgramsTheCardAndTheGeometry)
{
    const RateCase& c = GetParam();
    vcard::CardConfig config;
    config.firmwareVersion = c.firmware;
    config.boardIds = c.boardIds;
    start(config);
    // The word clock is connected before the register is seeded, so the driver's first read of
    // 0x200 already reports it.
    if (c.wordClock) {
        card().connectWordClock(48000);
    }
    // The write runs on the driver's queue, so 0x200 holds audioControlBefore when the change
    // starts. Clearing the accesses afterwards leaves only the rate change's own traffic to
    // compare.
    onDriverQueue([&] { driver()->PCIeDeviceMemWrite32(0, 0x200, c.audioControlBefore); });
    card().clearAccesses();

    ASSERT_EQ(driver()->setSampleRate(c.rate), kIOReturnSuccess);

    // This is the value the driver reads back: the seeded word plus bit 20 when the card reports a
    // word clock, for example 0x4 | 0x100000 = 0x100004 in r192000_wordClock.
    const uint32_t old = c.audioControlBefore | (c.wordClock ? 0x100000u : 0u);
    // The mask 0x77FFFFFF clears bits 31 and 27 of what was read. In r48000_enableCopied,
    // 0x80000004 becomes 0x4, and only secondWord puts bit 31 back (0x84000007).
    std::vector<std::string> expected = {R(0, 0x200), W(0, 0x200, old & 0x77FFFFFF), W(0, 0x100, c.framesPerTransfer)};
    for (uint32_t word : c.codecWords) {
        expected.push_back(W(0, 0x314, word));
    }
    expected.insert(expected.end(), {W(0, 0x200, c.firstWord), W(0, 0x200, c.secondWord), R(0, 0x200)});
    EXPECT_EQ(describe(barAccesses()), expected);

    EXPECT_EQ(controlBlock()->framesPerTransfer, c.framesPerTransfer);
    // The ring geometry follows from frames per transfer; for example, 128 frames gives a third as
    // many transfers per ring as 32 frames.
    EXPECT_EQ(controlBlock()->transfersPerRing, kVQXRingFrames / c.framesPerTransfer);
    EXPECT_EQ(engine()->mFramesPerTransfer, c.framesPerTransfer);
    EXPECT_EQ(engine()->mBufferFactor, c.bufferFactor);
    EXPECT_EQ(engine()->mHWLatency, c.hwLatency);
    EXPECT_TRUE(engine()->mTablesAllocated);
    // The ControlBlock keeps the second word as the card reports it back, so a connected word
    // clock adds bit 20 on top.
    EXPECT_EQ(controlBlock()->audioControl, c.secondWord | (c.wordClock ? 0x100000u : 0u));
    EXPECT_EQ(ivars()->mSampleRate, c.rate);
    // The rate must reach both the driver's state and its published properties.
    EXPECT_EQ(publishedRate(), c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SampleRateTest,
    ::testing::Values(
        // Revision 2, codec enabled at bring-up: the register read only bit 2.
        RateCase{"r48000_rev2", 48000, 0x01000013, 0x21, 0x4, false, 32, {0x062020}, 0x04000007, 0x04000007, 1, 15},
        // Word clock and codec enable: bit 27 set, bit 20 written clear.
        RateCase{"r192000_wordClock", 192000, 0x01000013, 0x21, 0x4, true, 128, {0x060808}, 0x0E000007,
                 0x0E000007, 4, 17},
        RateCase{"r192000_oldFirmware", 192000, 0x01000012, 0x21, 0x4, false, 64, {0x060808}, 0x06000007,
                 0x06000007, 4, 17},
        RateCase{"r88200_fw13", 88200, 0x01000013, 0x21, 0x4, false, 64, {0x061010}, 0x01000007, 0x01000007, 2, 15},
        RateCase{"r88200_fw12", 88200, 0x01000012, 0x21, 0x4, false, 32, {0x061010}, 0x01000007, 0x01000007, 2, 15},
        RateCase{"r176400_fw13", 176400, 0x01000013, 0x21, 0x4, false, 128, {0x060808}, 0x02000007, 0x02000007, 4,
                 17},
        // Revision 1 with a register that read 0: no codec word, bit 0 only.
        RateCase{"r96000_rev1", 96000, 0x01000013, 0x11, 0x0, false, 64, {}, 0x05000001, 0x05000001, 2, 15},
        // Streaming enable is cleared first and copied back in the second write.
        RateCase{"r48000_enableCopied", 48000, 0x01000013, 0x21, 0x80000004, false, 32, {0x062020}, 0x04000007,
                 0x84000007, 1, 15}),
    [](const auto& info) { return std::string(info.param.name); });

class RateRequestTest : public DriverFixture {};

// After start the driver runs at 44100 with 32 frames per transfer. An unsupported rate (32000)
// and a request for the current rate both return without any BAR access or any change of state.
TEST_F(RateRequestTest, UnsupportedAndUnchangedRatesTouchNothing)
{
    start();
    card().clearAccesses();
    EXPECT_EQ(driver()->setSampleRate(32000), kIOReturnUnsupported);
    EXPECT_EQ(driver()->setSampleRate(44100), kIOReturnSuccess);
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_EQ(ivars()->mSampleRate, 44100u);
    EXPECT_EQ(engine()->mFramesPerTransfer, 32u);
}

// Freeing the engine's buffers makes even a same-rate request report kIOReturnNoMemory, because
// that path does not allocate them again.
TEST_F(RateRequestTest, MissingTablesAreReportedAfterTheChange)
{
    start();
    onDriverQueue([&] { engine()->freeBuffers(); });
    EXPECT_EQ(driver()->setSampleRate(44100), kIOReturnNoMemory) << "same rate, no tables";
    // The set-up allocates them again, so a real change succeeds.
    EXPECT_EQ(driver()->setSampleRate(48000), kIOReturnSuccess);
    EXPECT_TRUE(engine()->mTablesAllocated);
}

// numer and denom set the timebase given to start(). The expected periods equal frames per
// transfer times ticks per second divided by the rate, rounded down: 32 × 1,000,000,000 / 44100 =
// 725,623.6 gives 725,623, and on the 125/3 timebase (24,000,000 ticks) 32 × 24,000,000 / 44100 =
// 17,414.9 gives 17,414.
struct ClockCase {
    const char* name;
    uint32_t numer, denom;
    uint32_t rate;
    uint64_t ticksPerSecond;
    uint64_t transferPeriod;
};

class ClockConstantsTest : public DriverFixture, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockConstantsTest, FollowTheTimebaseAndTheTransferSize)
{
    const ClockCase& c = GetParam();
    start(vcard::CardConfig{}, c.numer, c.denom);
    // Leave 44100 first, so that every case is a real change.
    ASSERT_EQ(driver()->setSampleRate(c.rate == 48000 ? 96000 : 48000), kIOReturnSuccess);
    // The second request is always a real change, so the clock constants are computed afresh for
    // c.rate.
    ASSERT_EQ(driver()->setSampleRate(c.rate), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mTicksPerSecond, c.ticksPerSecond);
    EXPECT_EQ(ivars()->mTransferPeriod, c.transferPeriod);
}

INSTANTIATE_TEST_SUITE_P(Timebases, ClockConstantsTest,
                         ::testing::Values(ClockCase{"one_r44100", 1, 1, 44100, 1'000'000'000, 725'623},
                                           ClockCase{"one_r48000", 1, 1, 48000, 1'000'000'000, 666'666},
                                           ClockCase{"one_r192000", 1, 1, 192000, 1'000'000'000, 666'666},
                                           ClockCase{"one_r88200", 1, 1, 88200, 1'000'000'000, 725'623},
                                           ClockCase{"arm_r44100", 125, 3, 44100, 24'000'000, 17'414},
                                           ClockCase{"arm_r48000", 125, 3, 48000, 24'000'000, 16'000},
                                           ClockCase{"arm_r96000", 125, 3, 96000, 24'000'000, 16'000}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
