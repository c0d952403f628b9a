// The once-a-second status timer: its grid, the status copies in the
// ControlBlock, and the error check with its streaming reset.
#include <algorithm>
#include <cmath>

#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

constexpr uint64_t kSecond = 1'000'000'000; // ticks on the 1/1 timebase

class StatusTimerTest : public StreamingFixture {
protected:
    // Each read of BAR0 0x30c opens a status tick, as ATickReadsTheStatusAndTheErrorWord shows, so
    // its time stamps are the tick times.
    std::vector<uint64_t> temperatureReadTimes()
    {
        std::vector<uint64_t> times;
        for (const auto& a : barAccesses([](const vcard::RegisterAccess& acc) { return acc.isRead(0, 0x30c); })) {
            times.push_back(a.ticks);
        }
        return times;
    }
    // The count covers only the writes made since the last clearAccesses().
    size_t resetsSeen()
    {
        // The streaming reset is the only writer of frames per transfer while streaming.
        return card().valuesWritten(0, 0x100).size();
    }
};

TEST_F(StatusTimerTest, TicksOnAOneSecondGridFromTheFirstAttach)
{
    start();
    // The word clock is connected at 48000, so the tick can report an external clock and an
    // estimate of its rate.
    card().connectWordClock(48000);
    const uint64_t attached = clock().now();
    openAudio();
    card().clearAccesses();

    // Stopping at 3.5 s takes in ticks at exactly 1, 2 and 3 s after the attach and leaves out the
    // one at 4 s.
    clock().advanceTo(attached + 3 * kSecond + kSecond / 2);
    EXPECT_EQ(temperatureReadTimes(),
              (std::vector<uint64_t>{attached + kSecond, attached + 2 * kSecond, attached + 3 * kSecond}));

    ControlBlock* block = controlBlock();
    EXPECT_EQ(block->temperature0, 0x2A4u);
    EXPECT_EQ(block->temperature1, 0x2B9u);
    EXPECT_EQ(block->audioControl & 0x100000u, 0x100000u) << "external word clock";
    // The expected estimate is 48000 × 2.147483648 = 103,079.2, rounded to 103,079.
    EXPECT_EQ(block->wordClockEstimate, uint32_t(std::llround(48000 * 2.147483648)));
}

// A tick that reaches the driver late (its queue was busy) re-arms from the
// time it fired, so the later ticks stay on the grid.
TEST_F(StatusTimerTest, ALateTickKeepsTheGrid)
{
    start();
    const uint64_t attached = clock().now();
    openAudio();
    // Only the first delivery is late, by a quarter second. The expected times 1.25, 2 and 3 s,
    // rather than 2.25 and 3.25 s, show that the next tick is timed from when the timer fired.
    ivars()->mTimerSource->DelayNextDelivery(kSecond / 4);
    card().clearAccesses();

    clock().advanceTo(attached + 3 * kSecond + kSecond / 2);
    EXPECT_EQ(temperatureReadTimes(), (std::vector<uint64_t>{attached + kSecond + kSecond / 4, attached + 2 * kSecond,
                                                             attached + 3 * kSecond}));
}

TEST_F(StatusTimerTest, ATickReadsTheStatusAndTheErrorWord)
{
    start();
    const uint64_t attached = clock().now();
    openAudio();
    card().clearAccesses();
    clock().advanceTo(attached + kSecond);
    // With no error pending, a tick only reads: status at 0x30c, 0x310, 0x200 and 0x900, and last
    // the error word at 0x608.
    EXPECT_EQ(describe(barAccesses()), (std::vector<std::string>{R(0, 0x30c), R(0, 0x310), R(0, 0x200), R(0, 0x900),
                                                                 R(0, 0x608)}));
}

// Only client a streams, yet client b is counted and told of the restart as well. mErrorSum
// accumulates the error word (0x10), and streaming is running again after the reset.
TEST_F(StatusTimerTest, AnErrorWordResetsStreamingOnceAndEveryClientCountsIt)
{
    start();
    const uint64_t attached = clock().now();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(startStreaming(a), kIOReturnSuccess);
    card().setErrorWord(0x10);
    card().clearAccesses();

    clock().advanceTo(attached + kSecond);
    EXPECT_EQ(resetsSeen(), 1u);
    for (IOUserClient* client : {a, b}) {
        EXPECT_EQ(recordOf(client)->resetCount, 1u);
        EXPECT_EQ(recordOf(client)->hardwareRestarted, 1);
    }
    EXPECT_EQ(ivars()->mErrorSum, 0x10u);
    EXPECT_TRUE(card().isStreaming());

    // The card's error register cleared when read: the next tick is quiet.
    clock().advanceTo(attached + 2 * kSecond);
    EXPECT_EQ(resetsSeen(), 1u);
    EXPECT_EQ(recordOf(a)->resetCount, 1u);
}

// Two ticks pass, but the forced request causes only one reset because it is cleared when served.
// It restarts the hardware without counting an error (resetCount stays 0).
TEST_F(StatusTimerTest, AForcedRequestResetsOnceWithoutCounting)
{
    start();
    const uint64_t attached = clock().now();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    EXPECT_EQ(driver()->testWrite(0, kTestWriteForcedResetOffset, 1), kIOReturnSuccess);
    card().clearAccesses();

    clock().advanceTo(attached + 2 * kSecond);
    EXPECT_EQ(resetsSeen(), 1u);
    EXPECT_EQ(recordOf(client)->hardwareRestarted, 1);
    EXPECT_EQ(recordOf(client)->resetCount, 0u);
    EXPECT_EQ(ivars()->mForcedResetRequest, 0u);
}

struct RingResetCase {
    const char* name;
    bool forcedRequest; // else a hardware error word
    bool streaming;
};

class RingResetTest : public StatusTimerTest, public ::testing::WithParamInterface<RingResetCase> {
protected:
    // Checks every byte, so any leftover sample anywhere in the ring fails the test.
    static bool allZero(const void* ring, size_t bytes)
    {
        const auto* p = static_cast<const uint8_t*>(ring);
        return std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
    }
    bool ringsZero()
    {
        // Each ring is kVQXRingFrames frames of its own direction's frame size.
        return allZero(engine()->mH2CRingAddress, size_t(kVQXRingFrames) * vcard::kH2CFrameBytes) &&
               allZero(engine()->mC2HRingAddress, size_t(kVQXRingFrames) * vcard::kC2HFrameBytes);
    }
};

// The streaming reset of a tick zeroes both sample rings; with streaming off
// there is nothing to reset.
TEST_P(RingResetTest, ATicksResetZeroesBothRingsOnlyWhileStreaming)
{
    const RingResetCase& c = GetParam();
    start();
    const uint64_t attached = clock().now();
    IOUserClient* client = openAudio();
    fillHostToCardRing();
    if (c.streaming) {
        ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
        // The run stops one tick short of the status tick, so the loop-back check sees the ring
        // before any reset.
        clock().advanceTo(attached + kSecond - 1);
        ASSERT_EQ(capturedSample(0, 0), patternSample(0, 0)) << "the card looped the pattern back";
    }
    if (c.forcedRequest) {
        ASSERT_EQ(driver()->testWrite(0, kTestWriteForcedResetOffset, 1), kIOReturnSuccess);
    } else {
        card().setErrorWord(0x10);
    }

    clock().advanceTo(attached + kSecond);
    EXPECT_EQ(recordOf(client)->hardwareRestarted, c.streaming ? 1 : 0);
    if (c.streaming) {
        EXPECT_TRUE(ringsZero());
    } else {
        // With streaming off, the filled host-to-card ring is left as it was: sample 1 of frame 0
        // still holds the pattern.
        EXPECT_EQ(reinterpret_cast<const uint32_t*>(engine()->mH2CRingAddress)[1], patternSample(0, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Triggers, RingResetTest,
                         ::testing::Values(RingResetCase{"errorWord", false, true},
                                           RingResetCase{"forcedRequest", true, true},
                                           RingResetCase{"errorWordWhileStopped", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// While nothing streams, a pending error word (0x4) and a forced request cause one read of 0x608
// and kIOReturnBusy, with no restart. The request is cleared, and because the error register
// clears when read, the second check finds nothing and succeeds.
TEST_F(StatusTimerTest, AnErrorWhileStoppedOnlyClearsTheRequest)
{
    start();
    IOUserClient* client = openAudio();
    card().setErrorWord(0x4);
    ivars()->mForcedResetRequest = 1;
    card().clearAccesses();
    onDriverQueue([&] { EXPECT_EQ(driver()->TestForCatastrophicErrors(), kIOReturnBusy); });
    EXPECT_EQ(describe(barAccesses()), std::vector<std::string>{R(0, 0x608)});
    EXPECT_EQ(recordOf(client)->hardwareRestarted, 0);
    EXPECT_EQ(ivars()->mForcedResetRequest, 0u);
    onDriverQueue([&] { EXPECT_EQ(driver()->TestForCatastrophicErrors(), kIOReturnSuccess); });
}

// An all-ones error word is treated as a card that is gone: the check returns kIOReturnNotAttached
// and reads 0x21c and 0x22c after 0x608. It neither resets streaming nor counts an error.
TEST_F(StatusTimerTest, AnAllOnesErrorWordMarksTheDeviceGoneAndReadsTheIndices)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    card().setErrorWord(0xFFFFFFFF);
    card().clearAccesses();
    onDriverQueue([&] { EXPECT_EQ(driver()->TestForCatastrophicErrors(), kIOReturnNotAttached); });
    EXPECT_TRUE(ivars()->mDeviceGone);
    EXPECT_EQ(describe(barAccesses()), (std::vector<std::string>{R(0, 0x608), R(0, 0x21c), R(0, 0x22c)}));
    EXPECT_EQ(recordOf(client)->resetCount, 0u);
}

} // namespace
