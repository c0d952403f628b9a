/*
 * Tests how the simulated card treats the address ranges it exposes: accesses outside a BAR or off
 * a 4-byte boundary, the ordered and timed record of every access, and the register layout that
 * changes with the firmware version, including an older layout where one offset serves two
 * registers.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class BarAccessTest : public CardTest {};

TEST_F(BarAccessTest, AccessesOutsideBarsOrMisalignedAreRefused)
{
    auto card = makeCard();
    // Two known values are written first, so the end of the test can show that no refused write
    // landed on them.
    wr(*card, reg::kFrameControl0, 0x11);
    wr(*card, reg::kAudioControl, 0x22);
    struct Case { uint8_t bar; uint64_t offset; };
    // The cases are: BAR 0 one byte past its end, misaligned offsets (0xFFFE, 0x202, 0x015,
    // 0x2009), BAR 1 at 0x10000, BARs 2 and 5 even at small offsets, and an offset so large that
    // adding a word's length wraps.
    for (Case c : { Case { 0, 0x10000 }, Case { 0, 0xFFFE }, Case { 0, 0x202 }, Case { 0, 0x015 }, Case { 1, 0x10000 },
                    Case { 1, 0x2009 }, Case { 2, 0x0 }, Case { 5, 0x200 }, Case { 0, ~0ull - 1 } }) {
        EXPECT_EQ(card->memRead32(c.bar, c.offset), 0xFFFFFFFFu) << int(c.bar) << ":" << c.offset;
        card->memWrite32(c.bar, c.offset, 0);
    }
    EXPECT_EQ(rd(*card, reg::kFrameControl0), 0x11u);
    EXPECT_EQ(rd(*card, reg::kAudioControl), 0x22u);
    EXPECT_EQ(rd(*card, 0xFFFC), 0u) << "the last word of the BAR is inside it";
}

TEST_F(BarAccessTest, RecordKeepsEveryAccessInOrder)
{
    auto card = makeCard();
    card->clearAccesses();
    wr(*card, reg::kFrameControl0, 0x001F0040);
    rd(*card, reg::kFrameControl0);
    // 0x202 is misaligned, yet the refused read is still recorded, with 0xFFFFFFFF as its value.
    rd(*card, 0x202);
    wr(*card, xdma::kIrqBlock + xdma::kIrqUserMaskW1S, 0xFFFFFFFF, 1);
    card->configRead(cfg::kVendorId, 2);

    auto all = card->accesses();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_TRUE(all[0].isWrite(0, reg::kFrameControl0));
    EXPECT_EQ(all[0].value, 0x001F0040u);
    EXPECT_TRUE(all[1].isRead(0, reg::kFrameControl0));
    EXPECT_EQ(all[1].value, 0x001F0040u);
    EXPECT_TRUE(all[2].refused);
    EXPECT_EQ(all[2].value, 0xFFFFFFFFu);
    EXPECT_TRUE(all[3].isWrite(1, xdma::kIrqBlock + xdma::kIrqUserMaskW1S));
    EXPECT_EQ(all[4].space, AccessSpace::Config);
    EXPECT_EQ(all[4].width, 2u);
    EXPECT_EQ(all[4].value, 0x1E5Au);

    // The filter keeps entries 0 and 3, the two writes; the refused read counts as a read.
    EXPECT_EQ(card->accesses([](const RegisterAccess& a) { return a.write; }).size(), 2u);
    EXPECT_EQ(card->valuesWritten(0, reg::kFrameControl0), std::vector<uint32_t> { 0x001F0040 });
    card->clearAccesses();
    EXPECT_TRUE(card->accesses().empty());
}

TEST_F(BarAccessTest, RecordSwitchedOffKeepsNothingAndResumesInOrder)
{
    auto card = makeCard();
    card->clearAccesses();
    card->setAccessRecording(false);
    wr(*card, reg::kFrameControl0, 0x10);
    EXPECT_EQ(rd(*card, reg::kFrameControl0), 0x10u) << "the card works the same without its record";
    EXPECT_TRUE(card->accesses().empty());

    card->setAccessRecording(true);
    // Time passes only when the test advances it, so the recorded ticks are exact: 500 after the
    // start for the write and 750 for the read.
    sim::Time::instance().advanceTicks(500);
    wr(*card, reg::kFrameControl0, 0x20);
    sim::Time::instance().advanceTicks(250);
    rd(*card, reg::kFrameControl0);
    auto all = card->accesses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].isWrite(0, reg::kFrameControl0));
    EXPECT_EQ(all[0].ticks, kStart + 500);
    EXPECT_TRUE(all[1].isRead(0, reg::kFrameControl0));
    EXPECT_EQ(all[1].value, 0x20u);
    EXPECT_EQ(all[1].ticks, kStart + 750);
}

TEST_F(BarAccessTest, LayoutFollowsTheFirmwareVersion)
{
    struct Case {
        uint32_t firmware;
        uint32_t interruptEnable, otherLayoutInterruptEnable;
        uint32_t control, nvmControl, updateStart;
    };
    // The two cases swap the interrupt-enable offsets, so each card is written at the offset that
    // belongs to the other layout.
    for (Case c : { Case { 0x1000007, 0x078, 0x404, 0x080, 0x100, 0x10C }, Case { 0x1000008, 0x404, 0x078, 0x500, 0x700, 0x70C } }) {
        CardConfig config;
        config.firmwareVersion = c.firmware;
        auto card = makeCard(config);
        EXPECT_EQ(card->layout().interruptEnable, c.interruptEnable);
        EXPECT_EQ(card->layout().controlA, c.control);
        EXPECT_EQ(card->layout().nvmControl, c.nvmControl);
        EXPECT_EQ(card->layout().nvmUpdateStart, c.updateStart);

        // The enable at this firmware's offset gates the update-done interrupt;
        // the other layout's offset is just storage.
        wr(*card, c.otherLayoutInterruptEnable, 0xFFFFFFFF);
        // Writing 1 and then 0x10 arms the NVM and loads calibration, after which the ready bit is
        // set.
        wr(*card, c.nvmControl, 1);
        wr(*card, c.nvmControl, 0x10);
        EXPECT_EQ(rd(*card, c.nvmControl) & reg::kNvmCalibrationReady, reg::kNvmCalibrationReady) << std::hex << c.firmware;
        EXPECT_EQ(rd(*card, c.otherLayoutInterruptEnable), 0xFFFFFFFFu);
        // The real enable reads 0 because the test never wrote to it.
        EXPECT_EQ(rd(*card, c.interruptEnable), 0u);
    }
}

TEST_F(BarAccessTest, OlderLayoutSharesOffset0x100BetweenFramesPerTransferAndNvmControl)
{
    CardConfig config;
    config.firmwareVersion = 0x1000007;
    auto card = makeCard(config);
    wr(*card, 0x100, 64); // frames per transfer, not an NVM command
    wr(*card, 0x100, 1);
    wr(*card, 0x100, 128);
    wr(*card, 0x100, 0x10); // still armed: load calibration
    EXPECT_EQ(rd(*card, 0x100), reg::kNvmCalibrationReady) << "reads give the NVM status";

    // The frames-per-transfer writes took effect: a stream uses 128 frames.
    StreamRig rig(*card, 128, 2);
    rig.programTables();
    wr(*card, card->layout().interruptEnable, 1);
    wr(*card, xdma::kIrqBlock + xdma::kIrqUserMaskW1S, 1, 1);
    wr(*card, reg::kAudioControl, (4u << reg::kRateCodeShift) | reg::kStreamingEnable);
    // This run shows that 128, not 1 or 0x10, became the frame count: 128 × 10^9 / 48000, which is
    // 2,666,666 ticks after integer division, completes exactly one transfer with no faults.
    sim::Time::instance().advanceTicks(128'000'000'000ull / 48000);
    EXPECT_EQ(card->transfersCompleted(), 1u);
    EXPECT_TRUE(card->faults().empty());

    // In the newer layout 0x100 is frames per transfer only.
    auto newer = makeCard();
    wr(*newer, 0x100, 1);
    wr(*newer, 0x100, 0x10);
    // On the newer card 0x700 is the NVM control; it stays 0, so the writes to 0x100 armed
    // nothing.
    EXPECT_EQ(rd(*newer, 0x700), 0u);
    // The writes of 1 and 0x10 leave the frame count at the 32 the card started with, while a
    // write of 64 is taken.
    EXPECT_EQ(rd(*newer, 0x100), 32u);
    wr(*newer, 0x100, 64);
    EXPECT_EQ(rd(*newer, 0x100), 64u);
}

} // namespace
} // namespace vcard::test
