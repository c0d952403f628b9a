/*
 * Checks the virtual card's XDMA register blocks through BAR reads and writes. It covers which
 * identifier each channel and block reports for the configured set of channels, and that the
 * write-one-to-set and write-one-to-clear aliases change the same value as their base register. It
 * also checks that status bits clear when a one is written or when the clear-on-read alias is
 * read, while the completed count is kept.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

using namespace xdma;

class XdmaRegistersTest : public CardTest {};

TEST_F(XdmaRegistersTest, IdentifiersOfPresentChannelsAndZeroForAbsentOnes)
{
    CardConfig config;
    config.xdma = { true, false, true, true }; // H2C0, C2H0, C2H1
    auto card = makeCard(config);
    struct Case { uint32_t offset; uint32_t expected; };
    // Besides the absent channel's offsets 0x0100 and 0x4100, offset 0x0200 and block 0x7000 read
    // 0, while blocks 0x2000, 0x3000 and 0x6000 report a nonzero identifier.
    for (Case c : { Case { 0x0000, 0x1FC00006 }, Case { 0x0100, 0 }, Case { 0x1000, 0x1FC10006 }, Case { 0x1100, 0x1FC10106 },
                    Case { 0x4000, 0x1FC40006 }, Case { 0x4100, 0 }, Case { 0x5100, 0x1FC50106 }, Case { 0x2000, 0x1FC20006 },
                    Case { 0x3000, 0x1FC30006 }, Case { 0x6000, 0x1FC60006 }, Case { 0x0200, 0 }, Case { 0x7000, 0 } }) {
        EXPECT_EQ(rd(*card, c.offset, 1), c.expected) << std::hex << c.offset;
    }
    // An absent channel ignores writes.
    wr(*card, 0x0100 + kChIntEnable, 0xFF, 1);
    EXPECT_EQ(rd(*card, 0x0100 + kChIntEnable, 1), 0u);
}

TEST_F(XdmaRegistersTest, SetAndClearAliasesOfControlAndMasks)
{
    auto card = makeCard();
    struct Case { uint32_t base, set, clear; };
    for (Case c : { Case { 0x1000 + kChIntEnable, 0x1000 + kChIntEnableW1S, 0x1000 + kChIntEnableW1C },
                    Case { 0x1000 + kChControl, 0x1000 + kChControlW1S, 0x1000 + kChControlW1C },
                    Case { kIrqBlock + kIrqUserMask, kIrqBlock + kIrqUserMaskW1S, kIrqBlock + kIrqUserMaskW1C },
                    Case { kIrqBlock + kIrqChannelMask, kIrqBlock + kIrqChannelMaskW1S, kIrqBlock + kIrqChannelMaskW1C } }) {
        // Clearing every bit first makes the set alias start from 0, so the read-back shows
        // exactly the bits it set.
        wr(*card, c.clear, 0xFFFFFFFF, 1);
        wr(*card, c.set, 0x00F83E1E, 1);
        EXPECT_EQ(rd(*card, c.base, 1), 0x00F83E1Eu) << std::hex << c.base;
        // 0x00F83E1E with 0x1E cleared is 0x00F83E00, so the other bits stay.
        wr(*card, c.clear, 0x0000001E, 1);
        EXPECT_EQ(rd(*card, c.base, 1), 0x00F83E00u) << std::hex << c.base;
        wr(*card, c.base, 0x5, 1);
        EXPECT_EQ(rd(*card, c.base, 1), 0x5u) << std::hex << c.base;
    }
}

TEST_F(XdmaRegistersTest, StatusIsWriteOneToClearAndClearsOnReadOfItsAlias)
{
    auto card = makeCard();
    HostBuffer desc(32), data(8);
    writeDescriptor(desc, 0, 8, data.bus, 0);
    // The descriptor's bus address goes in as its low 32 bits, then its high 32 bits, before the
    // control write starts the channel.
    wr(*card, 0x4080, uint32_t(desc.bus), 1);
    wr(*card, 0x4084, uint32_t(desc.bus >> 32), 1);
    wr(*card, kChControl, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    const uint32_t done = kStatusDescStopped | kStatusDescCompleted;
    ASSERT_EQ(rd(*card, kChStatus, 1), done);

    // Writing one status bit clears only that bit and leaves completed set.
    wr(*card, kChStatus, kStatusDescStopped, 1);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusDescCompleted);
    // The clear-on-read alias still returns the remaining bit, then empties the status, as the
    // next plain read shows.
    EXPECT_EQ(rd(*card, kChStatusRC, 1), kStatusDescCompleted);
    EXPECT_EQ(rd(*card, kChStatus, 1), 0u);
    EXPECT_EQ(rd(*card, kChCompletedCount, 1), 1u) << "the count is not cleared by status reads";
}

} // namespace
} // namespace vcard::test
