// The DMA engine group: its buffers, the ControlBlock it creates, the XDMA
// channels it binds, its geometry, and initialisation without a device.
#include <cstring>

#include "DriverFixture.h"

namespace {

class EngineGroupTest : public DriverFixture {
protected:
    // Returns 0 for a null descriptor, so a missing buffer fails the size check instead of
    // crashing.
    static uint64_t lengthOf(IOMemoryDescriptor* memory)
    {
        uint64_t length = 0;
        if (memory) {
            memory->GetLength(&length);
        }
        return length;
    }
    // Checks the half-open range [from, to).
    static bool allZero(const uint8_t* bytes, size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(EngineGroupTest, BuffersHaveTheirSizes)
{
    start();
    VQX_MondoEngine* e = engine();
    // Each table of 12,288 bytes holds 384 descriptors of 32 bytes. The rings hold 12,288 frames
    // at 128 and 64 bytes per frame.
    EXPECT_EQ(lengthOf(e->mH2CRing), 1'572'864u);
    EXPECT_EQ(lengthOf(e->mC2HRing), 786'432u);
    EXPECT_EQ(lengthOf(e->mH2CTable), 12'288u);
    EXPECT_EQ(lengthOf(e->mC2HTable), 12'288u);
    EXPECT_EQ(lengthOf(e->mWriteBack), 32u);
    EXPECT_EQ(lengthOf(e->mControlBlockMemory), 336u);
    EXPECT_NE(e->mH2CTableDMA, nullptr);
    EXPECT_NE(e->mC2HTableDMA, nullptr);
    EXPECT_NE(e->mWriteBackDMA, nullptr);
    EXPECT_TRUE(e->mTablesAllocated);
    EXPECT_TRUE(e->mRingsAllocated);
}

TEST_F(EngineGroupTest, ControlBlockStartsWithTheUnitAndTheInitialGeometry)
{
    vcard::CardConfig config = vcard::CardConfig::eightChannel();
    // The high nibble becomes boardRevision and the low nibble becomes boardIdLow, as the checks
    // below expect.
    config.boardIds = 0x3A; // revision 3, low id 0xA
    start(config);
    const ControlBlock* block = controlBlock();
    EXPECT_EQ(block->framesPerTransfer, 32u);
    EXPECT_EQ(block->transfersPerRing, 384u);
    EXPECT_EQ(block->maxChannels, 8u);
    EXPECT_EQ(block->freeChannels, 8u);
    EXPECT_EQ(block->boardRevision, 3u);
    EXPECT_EQ(block->boardIdLow, 0xAu);
    for (uint32_t index : {block->h2cCurrentIndex, block->c2hCurrentIndex, block->h2cCompletedIndex,
                           block->c2hCompletedIndex, block->h2cDescriptorCount, block->c2hDescriptorCount}) {
        EXPECT_EQ(index, 0u);
    }
    // These byte ranges lie outside the named fields checked above and must still be zero after
    // creation.
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    EXPECT_TRUE(allZero(bytes, 36, 48));
    EXPECT_TRUE(allZero(bytes, 72, 84));
    EXPECT_TRUE(allZero(bytes, 96, 100));
    EXPECT_TRUE(allZero(bytes, 108, 336));

    VQX_MondoEngine* e = engine();
    EXPECT_EQ(e->mArmed, 0u);
    EXPECT_EQ(e->mH2CCompleted, 1u);
    EXPECT_EQ(e->mC2HCompleted, 1u);
    EXPECT_EQ(e->mBufferFactor, 1u);
    EXPECT_STREQ(e->mIntervalTimer.mName, "VQXDriver::DAWTickInterval");
}

struct ChannelCase {
    const char* name;
    vcard::XdmaChannels present;
    // Channels that are found take successive interrupt bits in probe order, so a missing channel
    // moves later bits down: in firstOfEach the card-to-host channel gets 2, not 4.
    uint32_t masks[4]; // mChannels 0-3: host-to-card 0, 1, card-to-host 0, 1
};

class ChannelBindingTest : public EngineGroupTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelBindingTest, ChannelsFoundGetMasksInProbeOrder)
{
    vcard::CardConfig config;
    config.xdma = GetParam().present;
    start(config);
    // The BAR offsets probed: 0x0000 and 0x0100 for host-to-card, 0x1000 and 0x1100 for
    // card-to-host.
    const uint32_t offsets[4] = {0x0000, 0x0100, 0x1000, 0x1100};
    for (int i = 0; i < 4; ++i) {
        const auto& channel = engine()->mChannels[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(channel.mInterruptMask, GetParam().masks[i]);
        if (GetParam().masks[i]) {
            EXPECT_EQ(channel.mDevice, nub());
            EXPECT_EQ(channel.mChannelOffset, offsets[i]);
            EXPECT_EQ(channel.mDirection, i < 2 ? 0 : 1);
            EXPECT_EQ(channel.mIncrementingAddress, 1);
            // The upper 16 bits of the identifier differ between the two directions.
            EXPECT_EQ(channel.mIdentifier >> 16, i < 2 ? 0x1FC0u : 0x1FC1u);
        } else {
            EXPECT_EQ(channel.mDevice, nullptr);
            // An unbound channel never claims an interrupt, even when every status bit is set.
            EXPECT_FALSE(channel.DidEngineInterrupt(0xFFFFFFFF));
        }
    }
    // Slots 4 to 7 are never bound on this card.
    for (int i = 4; i < 8; ++i) {
        EXPECT_EQ(engine()->mChannels[i].mDevice, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, ChannelBindingTest,
                         ::testing::Values(ChannelCase{"all", {true, true, true, true}, {1, 2, 4, 8}},
                                           ChannelCase{"firstOfEach", {true, false, true, false}, {1, 0, 2, 0}},
                                           ChannelCase{"none", {false, false, false, false}, {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineGroupTest, NoChannelsStillInitialisesFully)
{
    vcard::CardConfig config;
    config.xdma = {false, false, false, false};
    start(config);
    EXPECT_TRUE(engine()->mTablesAllocated);
    EXPECT_TRUE(engine()->mRingsAllocated);
}

TEST_F(EngineGroupTest, FramesPerTransferKeepsTheRingAt12288Frames)
{
    start();
    const struct {
        uint32_t frames;
        int result;
        uint32_t framesAfter;
        uint32_t transfers;
    } cases[] = {{128, 0, 128, 96}, {64, 0, 64, 192}, {32, 0, 32, 384},
                 // Sizes whose descriptors would not fit the tables are refused.
                 {0, 2, 32, 384}, {16, 2, 32, 384}, {48, 2, 32, 384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        int result = -1;
        onDriverQueue([&] { result = engine()->SetFramesPerTransfer(c.frames); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(engine()->mFramesPerTransfer, c.framesAfter);
        EXPECT_EQ(engine()->mTransfersPerRing, c.transfers);
        EXPECT_EQ(controlBlock()->framesPerTransfer, c.framesAfter);
        EXPECT_EQ(controlBlock()->transfersPerRing, c.transfers);
    }
}

TEST_F(EngineGroupTest, InitializeWithoutADeviceMakesOnlyTheControlBlock)
{
    vcard::CardConfig config = vcard::CardConfig::eightChannel();
    config.boardIds = 0x3A;
    start(config);
    VQX_MondoEngine group;
    // Called before Initialize, so there is no ControlBlock to write into and the call fails.
    EXPECT_EQ(group.SetFramesPerTransfer(64), VQX_MondoEngine::kAllocationFailed) << "no ControlBlock yet";
    int result = -1;
    // With a null device, Initialize reports kNoDevice but still builds the ControlBlock from the
    // driver's unit data; no ring or table is allocated.
    onDriverQueue([&] { result = group.Initialize(driver(), nullptr); });
    EXPECT_EQ(result, VQX_MondoEngine::kNoDevice);
    ASSERT_NE(group.mControlBlock, nullptr);
    EXPECT_EQ(group.mControlBlock->maxChannels, 8u);
    EXPECT_EQ(group.mControlBlock->freeChannels, 8u);
    EXPECT_EQ(group.mControlBlock->boardRevision, 3u);
    EXPECT_EQ(group.mControlBlock->boardIdLow, 0xAu);
    EXPECT_EQ(group.mControlBlock->framesPerTransfer, 32u);
    EXPECT_EQ(group.mControlBlock->transfersPerRing, 384u);
    EXPECT_EQ(group.mH2CRing, nullptr);
    EXPECT_EQ(group.mH2CTable, nullptr);
    EXPECT_FALSE(group.mRingsAllocated);
    EXPECT_FALSE(group.mTablesAllocated);
}

TEST_F(EngineGroupTest, SettersWriteTheirControlBlockWords)
{
    start();
    onDriverQueue([&] {
        engine()->SetTemperatureValues(0x123, 0x456);
        // Values are stored as given: 0xFFFF goes into freeChannels unchanged.
        engine()->SetFreeChannelsThisDevice(0xFFFF);
        engine()->SetAudioControlCopy(0x84000007);
        engine()->SetWordClockEstimate(0xFFFFFFFF);
    });
    const ControlBlock* block = controlBlock();
    EXPECT_EQ(block->temperature0, 0x123u);
    EXPECT_EQ(block->temperature1, 0x456u);
    EXPECT_EQ(block->freeChannels, 0x0000FFFFu);
    EXPECT_EQ(block->audioControl, 0x84000007u);
    EXPECT_EQ(block->wordClockEstimate, 0xFFFFFFFFu);
}

TEST_F(EngineGroupTest, ResetAfterAPreparationPutsEveryIndexAtItsCount)
{
    start();
    onDriverQueue([&] {
        ASSERT_EQ(engine()->PrepareBuffersForDMA(), kIOReturnSuccess);
        // Scribbles on the start of the host-to-card ring so the test can show that Reset zeroes
        // it.
        std::memset(engine()->mH2CRingAddress, 0xAB, 128);
        EXPECT_EQ(engine()->Reset(), VQX_MondoEngine::kOK);
    });
    const ControlBlock* block = controlBlock();
    // After Reset, each current and completed index equals the transfer count, 384, not 0, and the
    // group is disarmed.
    EXPECT_EQ(block->h2cCurrentIndex, 384u);
    EXPECT_EQ(block->c2hCurrentIndex, 384u);
    EXPECT_EQ(block->h2cCompletedIndex, 384u);
    EXPECT_EQ(block->c2hCompletedIndex, 384u);
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_EQ(engine()->mH2CRingAddress[0], 0);
}

} // namespace
