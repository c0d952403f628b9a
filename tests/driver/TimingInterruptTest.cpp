// The timing interrupt: frame-counter steps and completion stamps, and an
// impossible transfer index, which marks the device gone.
#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

class TimingInterruptTest : public StreamingFixture {
protected:
    // Streams at 44.1 kHz for an attached client; the transfer period is then
    // 725,623 ticks on the 1/1 timebase.
    void startStream()
    {
        start();
        IOUserClient* client = openAudio();
        ASSERT_EQ(ivars()->mTransferPeriod, 725'623u);
        ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    }
};

struct FrameCounterCase {
    const char* name;
    uint32_t lastCounter;  // mLastFrameCounter just before the interrupt
    uint64_t transfer;     // the transfer whose interrupt is looked at (counter = transfer mod 256)
    uint64_t step;         // expected frame-counter step
    uint32_t counterAfter; // expected mLastFrameCounter
};

class FrameCounterTest : public TimingInterruptTest, public ::testing::WithParamInterface<FrameCounterCase> {};

TEST_P(FrameCounterTest, StampIsTheInterruptTimePlusTheStep)
{
    const FrameCounterCase& c = GetParam();
    startStream();
    runUntilTransfer(c.transfer - 1);
    onDriverQueue([&] { ivars()->mLastFrameCounter = c.lastCounter; });

    runUntilTransfer(c.transfer);
    EXPECT_EQ(ivars()->mLastFrameCounter, c.counterAfter);
    const uint64_t stamp = transferEnd(c.transfer) + c.step * 725'623u;
    EXPECT_EQ(controlBlock()->h2cCompletionTime, stamp);
    EXPECT_EQ(controlBlock()->c2hCompletionTime, stamp);
    EXPECT_EQ(ivars()->mInterruptTimers[0].mStart, stamp);
    EXPECT_EQ(ivars()->mInterruptTimers[0].mStop, stamp);
    // The indices are latched at every armed interrupt, step or not.
    EXPECT_EQ(controlBlock()->h2cCompletedIndex, c.transfer % 384);
}

INSTANTIATE_TEST_SUITE_P(Steps, FrameCounterTest,
                         ::testing::Values(FrameCounterCase{"from250to4", 250, 4, 9, 4},
                                           FrameCounterCase{"from255to0", 255, 256, 0, 255},
                                           FrameCounterCase{"from10to11", 10, 11, 1, 11},
                                           FrameCounterCase{"unchanged", 7, 7, 0, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadIndexCase {
    const char* name;
    vcard::IndexRegister which;
    uint32_t value;
};

class BadIndexTest : public TimingInterruptTest, public ::testing::WithParamInterface<BadIndexCase> {};

TEST_P(BadIndexTest, MarksTheDeviceGoneWithoutUnmasking)
{
    const BadIndexCase& c = GetParam();
    startStream();
    runUntilTransfer(2);
    card().injectCurrentIndex(c.which, c.value, 1);
    card().clearAccesses();

    runUntilTransfer(3);
    EXPECT_TRUE(ivars()->mDeviceGone);
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(1, 0x2040), R(0, 0x400), W(1, 0x200c, 0xffffffff), R(0, 0x21c),
                                        R(0, 0x22c)}));
    const uint32_t left = c.which == vcard::IndexRegister::H2C ? controlBlock()->h2cCurrentIndex
                                                                : controlBlock()->c2hCurrentIndex;
    EXPECT_EQ(left, c.value) << "the value read stays in the ControlBlock";

    // Every later interrupt returns at once.
    card().clearAccesses();
    runUntilTransfer(6);
    EXPECT_TRUE(barAccesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Indices, BadIndexTest,
                         ::testing::Values(BadIndexCase{"hostToCardPastTheRing", vcard::IndexRegister::H2C, 384},
                                           BadIndexCase{"cardToHostPastTheRing", vcard::IndexRegister::C2H, 1000},
                                           BadIndexCase{"unreadable", vcard::IndexRegister::H2C, 0xFFFFFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimingInterruptTest, OneInterruptReadsLatchesAndUnmasks)
{
    startStream();
    runUntilTransfer(1);
    card().clearAccesses();
    runUntilTransfer(2);
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(1, 0x2040), R(0, 0x400), W(1, 0x200c, 0xffffffff), R(0, 0x21c),
                                        R(0, 0x22c), W(1, 0x2008, 0xffffffff)}));
    // Both bound channels (masks 1 and 2) are marked completed at the stamp.
    EXPECT_EQ(engine()->mChannels[0].mState, com_tarvo_audio_VQXDriver_XDMA_Engine::kCompleted);
    EXPECT_EQ(engine()->mChannels[2].mState, com_tarvo_audio_VQXDriver_XDMA_Engine::kCompleted);
    EXPECT_EQ(engine()->mChannels[2].mStopTime, controlBlock()->c2hCompletionTime);
}

} // namespace
