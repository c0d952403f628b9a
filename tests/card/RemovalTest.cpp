/*
 * Checks removal of a card while it streams. After one transfer has completed, remove() stops
 * streaming. Config-space and BAR reads then return all ones. Later writes are still logged but
 * marked refused, so re-enabling memory or streaming brings no more transfers or MSIs.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class RemovalTest : public CardTest {};

TEST_F(RemovalTest, RemovedCardAnswersAllOnesDropsWritesAndStopsStreaming)
{
    auto card = makeCard();
    int msis = 0;
    card->setInterruptSink([&](uint32_t) { ++msis; });
    StreamRig rig(*card, 32, 4);
    rig.start();
    // 32 frames at 48 kHz on the 1 ns tick set in SetUp is 666,666 ticks: one transfer and one
    // MSI.
    sim::Time::instance().advanceTicks(32'000'000'000ull / 48000);
    ASSERT_EQ(card->transfersCompleted(), 1u);
    wr(*card, reg::kFrameControl0, 0x40);

    card->remove();
    EXPECT_TRUE(card->isRemoved());
    EXPECT_FALSE(card->isStreaming());
    EXPECT_EQ(card->configRead(cfg::kVendorId, 2), 0xFFFFu);
    EXPECT_EQ(card->configRead(cfg::kVendorId, 4), 0xFFFFFFFFu);
    for (uint64_t off : { uint64_t(reg::kFirmwareVersion), uint64_t(reg::kFrameControl0), uint64_t(reg::kCircuitSelect0) })
        EXPECT_EQ(rd(*card, off), 0xFFFFFFFFu) << off;
    EXPECT_EQ(rd(*card, 0x0000, 1), 0xFFFFFFFFu);
    EXPECT_EQ(rd(*card, xdma::kIrqBlock + xdma::kIrqUserRequest, 1), 0xFFFFFFFFu);

    card->configWrite(cfg::kCommand, 2, 0);
    wr(*card, reg::kAudioControl, reg::kStreamingEnable);
    // Ten more periods pass, yet the transfer count and the MSI count stay where they were.
    sim::Time::instance().advanceTicks(10 * 32'000'000'000ull / 48000);
    EXPECT_EQ(card->transfersCompleted(), 1u);
    EXPECT_EQ(msis, 1);
    // Writes made before removal appear as accepted. The last write, to audio control, is marked
    // refused.
    EXPECT_TRUE(card->accesses([](const RegisterAccess& a) { return a.write && !a.refused; }).size() > 0);
    auto lastWrite = card->accesses([](const RegisterAccess& a) { return a.write; }).back();
    EXPECT_TRUE(lastWrite.refused);
}

} // namespace
} // namespace vcard::test
