// The timing interrupt: frame-counter steps and completion stamps, the status
// word on both register layouts and with the update-done bit set as well, and
// an impossible transfer index, which marks the device gone.
#include "RegisterSequence.h"
#include "StreamingFixture.h"
#include "VQX_Update_UserClient.h"

using namespace seq;

namespace {

class TimingInterruptTest : public StreamingFixture {
protected:
    // Streams at 44.1 kHz for an attached client; the transfer period is then
    // 725,623 ticks on the 1/1 timebase.
    void startStream(const vcard::CardConfig& config = vcard::CardConfig{})
    {
        start(config);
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

struct LayoutCase {
    const char* name;
    uint32_t firmware;
    uint32_t statusOffset; // where the interrupt status word is on that firmware
};

class InterruptLayoutTest : public TimingInterruptTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(InterruptLayoutTest, OneInterruptReadsLatchesAndUnmasks)
{
    const LayoutCase& c = GetParam();
    vcard::CardConfig config;
    config.firmwareVersion = c.firmware;
    startStream(config);
    runUntilTransfer(1);
    card().clearAccesses();
    runUntilTransfer(2);
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(1, 0x2040), R(0, c.statusOffset), W(1, 0x200c, 0xffffffff), R(0, 0x21c),
                                        R(0, 0x22c), W(1, 0x2008, 0xffffffff)}));
    // Both bound channels (masks 1 and 2) are marked completed at the stamp.
    EXPECT_EQ(engine()->mChannels[0].mState, com_tarvo_audio_VQXDriver_XDMA_Engine::kCompleted);
    EXPECT_EQ(engine()->mChannels[2].mState, com_tarvo_audio_VQXDriver_XDMA_Engine::kCompleted);
    EXPECT_EQ(engine()->mChannels[2].mStopTime, controlBlock()->c2hCompletionTime);
    EXPECT_EQ(controlBlock()->h2cCompletedIndex, 2u);
    EXPECT_EQ(controlBlock()->c2hCompletionTime, transferEnd(2) + 725'623u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, InterruptLayoutTest,
                         ::testing::Values(LayoutCase{"olderFirmware1000007", 0x01000007, 0x074},
                                           LayoutCase{"firmware1000008", 0x01000008, 0x400}),
                         [](const auto& info) { return std::string(info.param.name); });

// An update section finishing while the card streams: the status word then
// carries both the timing bit of the transfers since the update started and
// the update-done bit. It is a timing interrupt, and only that.
TEST_F(TimingInterruptTest, StatusWithTimingAndUpdateDoneIsHandledAsBoth)
{
    constexpr uint64_t kMicrosecond = 1000;
    startStream();
    runUntilTransfer(3);
    IOUserClient* update = openClient(kUserClientType_Update);
    ASSERT_NE(update, nullptr);
    driverkit::MethodCall startUpdate;
    ASSERT_EQ(callMethod(update, method_StartUpdate, startUpdate), kIOReturnSuccess);

    // Timing interrupts are off now; transfer 4 only sets its status bit.
    const uint64_t msis = card().interruptsRaised();
    runUntilTransfer(4);
    ASSERT_EQ(card().interruptsRaised(), msis);

    driverkit::MethodCall section;
    section.structureInput = std::vector<uint8_t>(64, 0xA5);
    ASSERT_EQ(callMethod(update, method_TransferUpdateSection, section), kIOReturnSuccess);
    ASSERT_EQ(ivars()->mUpdateReady, 0u);
    const uint64_t done = clock().now() + vcard::VirtualCard::kUpdateTransferMicroseconds * kMicrosecond;
    card().clearAccesses();
    clock().advanceTo(done);
    ASSERT_EQ(card().interruptsRaised(), msis + 1);

    // Timing: stamped from the update-done interrupt's time, indices latched.
    EXPECT_EQ(ivars()->mLastFrameCounter, 4u);
    EXPECT_EQ(controlBlock()->h2cCompletedIndex, 4u);
    EXPECT_EQ(controlBlock()->c2hCompletedIndex, 4u);
    EXPECT_EQ(controlBlock()->h2cCompletionTime, done + 725'623u);
    // Update done: taken too (reading the status cleared both bits, so a done
    // left alone now would never come again).
    EXPECT_EQ(ivars()->mUpdateReady, 1u);
    EXPECT_FALSE(static_cast<VQX_Update_UserClient*>(update)->IsTransferInFlight());
    EXPECT_EQ(describe(barAccesses([](const vcard::RegisterAccess& a) { return a.bar == 1; })),
              (std::vector<std::string>{R(1, 0x2040), W(1, 0x200c, 0xffffffff), R(1, 0x40), W(1, 0x4, 0),
                                        R(1, 0x44), R(1, 0x48), W(1, 0x2008, 0xffffffff)}))
        << "the update channel is acknowledged between the interrupt's mask and unmask";
}

} // namespace
