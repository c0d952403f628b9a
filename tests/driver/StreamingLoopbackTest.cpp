// End to end on the virtual card: a client's samples go out through the
// host-to-card ring, come back through the card's loopback into the
// card-to-host ring, and the ControlBlock says where the stream is.
#include "StreamingFixture.h"

namespace {

struct LoopbackCase {
    const char* name;
    uint32_t rate;
    uint32_t firmware;
    uint32_t framesPerTransfer;
    uint64_t transferPeriod; // mach ticks on a 1/1 timebase
};

class LoopbackTest : public StreamingFixture {
protected:
    // Every captured frame before `frames` holds the looped-back pattern, every
    // later one is still silent.
    void expectCaptured(uint32_t frames)
    {
        const unsigned channels = card().config().channelCount();
        for (uint32_t frame = 0; frame < kVQXRingFrames; ++frame) {
            for (uint32_t channel = 0; channel < vcard::kC2HSlotsPerFrame; ++channel) {
                const uint32_t want = (frame < frames && channel < channels) ? patternSample(frame, channel) : 0;
                if (capturedSample(frame, channel) != want) {
                    ADD_FAILURE() << "frame " << frame << " channel " << channel << ": 0x" << std::hex
                                  << capturedSample(frame, channel) << " instead of 0x" << want;
                    return;
                }
            }
        }
    }
};

class StreamingLoopbackTest : public LoopbackTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(StreamingLoopbackTest, PatternComesBackWhereTheIndicesSay)
{
    const LoopbackCase& c = GetParam();
    vcard::CardConfig config;
    config.firmwareVersion = c.firmware;
    start(config);
    IOUserClient* client = openAudio();
    ASSERT_EQ(driver()->setSampleRate(c.rate), kIOReturnSuccess);

    ControlBlock* block = controlBlock();
    const uint32_t transfers = kVQXRingFrames / c.framesPerTransfer;
    ASSERT_EQ(block->framesPerTransfer, c.framesPerTransfer);
    ASSERT_EQ(block->transfersPerRing, transfers);
    EXPECT_EQ(ivars()->mTransferPeriod, c.transferPeriod);

    fillHostToCardRing();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    ASSERT_TRUE(card().isStreaming());
    EXPECT_EQ(block->h2cDescriptorCount, transfers);
    EXPECT_EQ(block->c2hDescriptorCount, transfers);
    EXPECT_EQ(block->h2cCurrentIndex, 0u);
    EXPECT_EQ(block->c2hCurrentIndex, 0u);

    // Each timing interrupt latches the index of the next transfer and stamps
    // the interrupt's time plus one frame-counter step.
    for (uint64_t n : {1ull, 5ull, 12ull}) {
        runUntilTransfer(n);
        SCOPED_TRACE(n);
        EXPECT_EQ(block->h2cCurrentIndex, n);
        EXPECT_EQ(block->c2hCurrentIndex, n);
        EXPECT_EQ(block->h2cCompletedIndex, n);
        EXPECT_EQ(block->c2hCompletedIndex, n);
        EXPECT_EQ(block->h2cCompletionTime, transferEnd(n) + c.transferPeriod);
        EXPECT_EQ(block->c2hCompletionTime, transferEnd(n) + c.transferPeriod);
    }
    expectCaptured(12 * c.framesPerTransfer);

    // Round the ring: the indices wrap at the descriptor count.
    runUntilTransfer(transfers + 3);
    EXPECT_EQ(block->h2cCompletedIndex, 3u);
    EXPECT_EQ(block->c2hCompletedIndex, 3u);
    expectCaptured(kVQXRingFrames);
    EXPECT_TRUE(card().faults().empty());
    EXPECT_FALSE(ivars()->mDeviceGone);

    // The last release stops the card and puts every index at its count.
    ASSERT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_EQ(block->h2cCurrentIndex, transfers);
    EXPECT_EQ(block->c2hCompletedIndex, transfers);
    expectCaptured(0);
}

INSTANTIATE_TEST_SUITE_P(RatesAndFirmware, StreamingLoopbackTest,
                         ::testing::Values(LoopbackCase{"r44100_fw07", 44100, 0x01000007, 32, 725623},
                                           LoopbackCase{"r44100_fw12", 44100, 0x01000012, 32, 725623},
                                           LoopbackCase{"r44100_fw13", 44100, 0x01000013, 32, 725623},
                                           LoopbackCase{"r96000_fw12", 96000, 0x01000012, 32, 333333},
                                           LoopbackCase{"r96000_fw13", 96000, 0x01000013, 64, 666666},
                                           LoopbackCase{"r192000_fw12", 192000, 0x01000012, 64, 333333},
                                           LoopbackCase{"r192000_fw13", 192000, 0x01000013, 128, 666666}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card whose card-to-host side runs behind: each direction's index and
// latch follow that direction's own register.
TEST_F(LoopbackTest, ALaggingCardToHostSideIsFollowedByItsOwnIndex)
{
    constexpr uint32_t kLag = 3;
    start();
    card().setCardToHostLag(kLag);
    IOUserClient* client = openAudio();
    fillHostToCardRing();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    const uint32_t transfers = controlBlock()->transfersPerRing;

    struct Point {
        uint64_t transfer;
        uint32_t h2cIndex, c2hIndex;
    };
    for (Point p : {Point{10, 10, 10 - kLag}, Point{transfers + 1, 1, transfers + 1 - kLag}}) {
        SCOPED_TRACE(p.transfer);
        runUntilTransfer(p.transfer);
        ControlBlock* block = controlBlock();
        EXPECT_EQ(block->h2cCurrentIndex, p.h2cIndex);
        EXPECT_EQ(block->h2cCompletedIndex, p.h2cIndex);
        EXPECT_EQ(block->c2hCurrentIndex, p.c2hIndex);
        EXPECT_EQ(block->c2hCompletedIndex, p.c2hIndex);
    }
    // The captured samples are where the card-to-host index says.
    expectCaptured((transfers + 1 - kLag) * 32);
    EXPECT_TRUE(card().faults().empty());
}

TEST_F(LoopbackTest, EightChannelCardLoopsBackItsChannelsOnly)
{
    start(vcard::CardConfig::eightChannel());
    IOUserClient* client = openAudio();
    fillHostToCardRing();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    runUntilTransfer(4);
    expectCaptured(4 * 32);
    EXPECT_EQ(controlBlock()->c2hCompletedIndex, 4u);
}

} // namespace
