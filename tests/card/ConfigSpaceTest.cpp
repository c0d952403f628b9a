/*
 * Checks the card's configuration space and its command register. Identity fields read the same in
 * every access width. BAR reads answer all ones and BAR writes are dropped until the memory-space
 * bit is set. Read-only fields ignore writes, BAR sizing returns the size mask, and accesses with
 * a bad width, a misaligned offset or an out-of-range offset are refused.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class ConfigSpaceTest : public CardTest {};

TEST_F(ConfigSpaceTest, IdentityReadsInEveryWidth)
{
    // Passing false leaves the command register at 0. Only config-space reads are used in this
    // test, so that does not matter here.
    auto card = makeCard(CardConfig::eightChannel(), false);
    EXPECT_EQ(card->configRead(cfg::kVendorId, 2), 0x1E5Au);
    EXPECT_EQ(card->configRead(cfg::kDeviceId, 2), 0xA308u);
    // A 4-byte read at offset 0 returns the device id in the high half and the vendor id in the
    // low half. The 1-byte read at offset 1 is the vendor id's high byte.
    EXPECT_EQ(card->configRead(0x00, 4), 0xA3081E5Au);
    EXPECT_EQ(card->configRead(0x01, 1), 0x1Eu);
    // The default id carries bits outside the 0xF0FF model mask.
    auto sixteen = makeCard();
    EXPECT_EQ(sixteen->configRead(cfg::kDeviceId, 2), 0xA316u);
    EXPECT_EQ(sixteen->configRead(cfg::kDeviceId, 2) & 0xF0FF, 0xA016u);
}

TEST_F(ConfigSpaceTest, MemorySpaceBitGatesEveryBarAccess)
{
    auto card = makeCard({}, false);
    EXPECT_EQ(card->configRead(cfg::kCommand, 2), 0u);
    EXPECT_EQ(rd(*card, reg::kFirmwareVersion), 0xFFFFFFFFu);
    // The BAR 1 interrupt block is gated by the same bit.
    EXPECT_EQ(rd(*card, xdma::kIrqBlock, 1), 0xFFFFFFFFu);
    wr(*card, reg::kFrameControl0, 0x1234); // dropped

    card->configWrite(cfg::kCommand, 2, card->configRead(cfg::kCommand, 2) | cfg::kCommandMemorySpace);
    EXPECT_EQ(rd(*card, reg::kFirmwareVersion), card->config().firmwareVersion);
    EXPECT_EQ(rd(*card, reg::kFrameControl0), 0u);
    wr(*card, reg::kFrameControl0, 0x001F0040);
    EXPECT_EQ(rd(*card, reg::kFrameControl0), 0x001F0040u);

    // Masking with 0xFFF9 clears bits 1 and 2, memory space and bus master, so BAR reads fall back
    // to all ones.
    card->configWrite(cfg::kCommand, 2, card->configRead(cfg::kCommand, 2) & 0xFFF9);
    EXPECT_EQ(rd(*card, reg::kFrameControl0), 0xFFFFFFFFu);
}

TEST_F(ConfigSpaceTest, ReadOnlyFieldsIgnoreWritesAndBadAccessesAreRefused)
{
    auto card = makeCard({}, false);
    card->configWrite(cfg::kVendorId, 2, 0x1234);
    EXPECT_EQ(card->configRead(cfg::kVendorId, 2), 0x1E5Au);
    // BAR sizing: writing all ones reads back the 64 KiB size mask.
    card->configWrite(cfg::kBar0, 4, 0xFFFFFFFF);
    EXPECT_EQ(card->configRead(cfg::kBar0, 4), 0xFFFF0000u);

    struct Case { uint64_t offset; unsigned width; uint32_t expected; };
    // A refused read returns all ones of the width asked for, such as 0xFF for one byte. The cases
    // are a misaligned 2-byte and 4-byte access, width 3, an offset of 0x1000, and a 4-byte read
    // at 0xFFE.
    for (Case c : { Case { 0x01, 2, 0xFFFFu }, Case { 0x02, 4, 0xFFFFFFFFu }, Case { 0x00, 3, 0xFFFFFFFFu },
                    Case { 0x1000, 1, 0xFFu }, Case { 0xFFE, 4, 0xFFFFFFFFu } }) {
        EXPECT_EQ(card->configRead(c.offset, c.width), c.expected) << c.offset << "/" << c.width;
    }
    card->configWrite(0x03, 2, 0xFFFF); // misaligned command write: dropped
    EXPECT_EQ(card->configRead(cfg::kCommand, 2), 0u);
}

} // namespace
} // namespace vcard::test
