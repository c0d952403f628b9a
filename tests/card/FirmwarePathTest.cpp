/*
 * Drives the firmware-update path on host-to-card channel 0 in BAR 1. The host writes a descriptor
 * into a mapped buffer and points the channel at it. It arms update mode through the layout's
 * update-start register, then sets Run once for each section. When the transfer time has passed,
 * the card reads the section from host memory and appends it to its NVM image. It then marks the
 * channel completed and raises an MSI if the update-done enable is set. Clearing Run between
 * sections is what makes the next Run write a new run.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

using namespace xdma;

// The update client's host side: one descriptor and one 4096-byte section
// buffer, on host-to-card channel 0.
class FirmwarePathTest : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        // The card is made with memory space and bus mastering on. Every MSI vector it raises is
        // recorded in msis, so tests can count interrupts.
        card = makeCard();
        card->setInterruptSink([this](uint32_t vector) { msis.push_back(vector); });
        // The descriptor starts with length 0. sendSection and the tests set the length word at
        // offset 4 before each run.
        writeDescriptor(descriptor, 0, 0, section.bus, 0);
        wr(*card, kSgdmaH2C0 + kSgDescLow, uint32_t(descriptor.bus), 1);
        wr(*card, kSgdmaH2C0 + kSgDescHigh, uint32_t(descriptor.bus >> 32), 1);
        wr(*card, kSgdmaH2C0 + kSgDescAdjacent, 0, 1);
    }

    void enterUpdateMode()
    {
        // Update mode needs the start register to see 0 and then 1.
        // OutsideUpdateModeTheDataIsDropped shows that 1 alone does not enter it.
        uint32_t start = card->layout().nvmUpdateStart;
        wr(*card, start, 0);
        wr(*card, card->layout().interruptEnable, 1);
        wr(*card, kIrqBlock + kIrqUserMaskW1S, 0xFFFFFFFF, 1);
        // This leaves only bit 1 enabled, the update-done interrupt. A test that writes 1
        // afterwards switches update done off and leaves timing on.
        wr(*card, card->layout().interruptEnable, 2);
        wr(*card, start, 1);
    }

    // One section as the driver sends it: copy, length, Run; then the
    // interrupt handler's acknowledgement.
    void sendSection(const std::vector<uint8_t>& bytes)
    {
        // Clearing first leaves zeros after a short section. The image grows only by the length in
        // the descriptor.
        std::fill(section.bytes.begin(), section.bytes.end(), 0);
        std::copy(bytes.begin(), bytes.end(), section.bytes.begin());
        descriptor.setWord(4, uint32_t(bytes.size()));
        wr(*card, kChControl, 0x00F83E1F, 1);
        advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
        // Reading the status and then clearing Run follows the handler's acknowledgement. Without
        // the clear, the next section's Run write would not start a new run.
        rd(*card, card->layout().interruptStatus);
        wr(*card, kChControl, 0, 1);
        rd(*card, kChStatusRC, 1);
    }

    static constexpr uint32_t kSgdmaH2C0 = 0x4000;
    HostBuffer descriptor { 32 };
    HostBuffer section { 4096 };
    std::unique_ptr<VirtualCard> card;
    std::vector<uint32_t> msis;
};

TEST_F(FirmwarePathTest, SectionsAreAppendedToTheImageIncludingAShortLastOne)
{
    enterUpdateMode();
    ASSERT_TRUE(card->updateMode());
    std::vector<uint8_t> image;
    // The image is 8292 bytes, so it goes as sections of 4096, 4096 and 100 bytes: three runs and
    // three MSIs.
    for (size_t i = 0; i < 4096 * 2 + 100; ++i)
        image.push_back(uint8_t(i * 7 + (i >> 8)));
    for (size_t at = 0; at < image.size(); at += 4096)
        sendSection({ image.begin() + at, image.begin() + std::min(image.size(), at + 4096) });

    EXPECT_EQ(card->nvmImage(), image);
    EXPECT_EQ(msis.size(), 3u);
    EXPECT_TRUE(card->faults().empty());
}

TEST_F(FirmwarePathTest, ChannelIsBusyThenCompletedAndRaisesUpdateDone)
{
    enterUpdateMode();
    descriptor.setWord(4, 8);
    wr(*card, kChControl, 0x00F83E1F, 1);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusBusy);
    // The busy period lasts exactly kUpdateTransferMicroseconds. One microsecond short of it, the
    // channel is still busy and no MSI has been raised.
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds - 1);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusBusy);
    EXPECT_TRUE(msis.empty());

    advanceMicroseconds(1);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusDescStopped | kStatusDescCompleted);
    EXPECT_EQ(rd(*card, kChCompletedCount, 1), 1u);
    // The low byte of the status holds the interrupt cause.
    EXPECT_EQ(rd(*card, card->layout().interruptStatus) & 0xFF, reg::kInterruptUpdateDone);
    EXPECT_EQ(msis.size(), 1u);
    EXPECT_EQ(card->nvmImage().size(), 8u);

    // Run still set: writing it again is no new run.
    wr(*card, kChControl, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    EXPECT_EQ(card->nvmImage().size(), 8u);
    // Cleared and set again: a new run, whose count starts from 0.
    wr(*card, kChControl, 0, 1);
    wr(*card, kChControl, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    EXPECT_EQ(card->nvmImage().size(), 16u);
    // The completed count restarted at 0 with the new run and reached 1.
    EXPECT_EQ(rd(*card, kChCompletedCount, 1), 1u);
}

TEST_F(FirmwarePathTest, UpdateDoneWithoutItsEnableSetsStatusOnly)
{
    enterUpdateMode();
    wr(*card, card->layout().interruptEnable, 1); // timing only
    sendSection({ 1, 2, 3 });
    // With only bit 0 enabled, the section is still appended but no MSI is sent.
    EXPECT_TRUE(msis.empty());
    EXPECT_EQ(card->nvmImage().size(), 3u);
}

TEST_F(FirmwarePathTest, OutsideUpdateModeTheDataIsDropped)
{
    wr(*card, card->layout().nvmUpdateStart, 1); // 1 without the 0 first
    EXPECT_FALSE(card->updateMode());
    sendSection({ 1, 2, 3 });
    EXPECT_TRUE(card->nvmImage().empty());
    EXPECT_TRUE(msis.empty());
    EXPECT_EQ(rd(*card, kChCompletedCount, 1), 1u) << "the channel still completes the descriptor";
}

TEST_F(FirmwarePathTest, BadDescriptorOrUnmappedMemoryIsAFaultAndAppendsNothing)
{
    enterUpdateMode();
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        FaultKind kind;
        uint32_t status;
    };
    // Each case breaks one thing in an otherwise good 16-byte run: the descriptor's control word,
    // a source 4096 bytes past the start of the section buffer, or a descriptor pointer 4096 bytes
    // past the start of the 32-byte descriptor buffer.
    const Case cases[] = {
        { "magic", [&] { descriptor.setWord(0, 0x12340003); }, FaultKind::UpdateDescriptorInvalid, kStatusMagicStopped },
        { "source", [&] { descriptor.setQuad(8, section.bus + 4096); }, FaultKind::UpdateSourceUnmapped, kStatusReadError },
        { "descriptor", [&] { wr(*card, kSgdmaH2C0 + kSgDescLow, uint32_t(descriptor.bus) + 4096, 1); },
          FaultKind::UpdateDescriptorUnreadable, kStatusDescriptorError },
    };
    for (const Case& c : cases) {
        // Each pass restores a good descriptor and pointer and clears the fault log, so exactly
        // one fault belongs to each case.
        writeDescriptor(descriptor, 0, 16, section.bus, 0);
        wr(*card, kSgdmaH2C0 + kSgDescLow, uint32_t(descriptor.bus), 1);
        card->clearFaults();
        c.breakIt();
        wr(*card, kChControl, 0x00F83E1F, 1);
        advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
        EXPECT_EQ(rd(*card, kChStatusRC, 1), c.status) << c.name;
        // Clearing Run lets the next case's Run write start a fresh run.
        wr(*card, kChControl, 0, 1);
        ASSERT_EQ(card->faults().size(), 1u) << c.name;
        EXPECT_EQ(card->faults()[0].kind, c.kind) << c.name;
    }
    EXPECT_TRUE(card->nvmImage().empty());
    EXPECT_TRUE(msis.empty());
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0u) << "reported in the channel status, not the card's error word";
}

TEST_F(FirmwarePathTest, DataIsReadAtTheEndOfTheBusyPeriod)
{
    enterUpdateMode();
    section.bytes[0] = 0x11;
    descriptor.setWord(4, 1);
    wr(*card, kChControl, 0x00F83E1F, 1);
    section.bytes[0] = 0x22; // rewritten while the channel is still busy
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    // The card reads the section when the busy period ends, so the byte written during busy is the
    // one stored.
    EXPECT_EQ(card->nvmImage(), std::vector<uint8_t> { 0x22 });
}

TEST_F(FirmwarePathTest, AChannelHeldBusyAtUpdateDoneGoesIdleLaterWithoutAnotherInterrupt)
{
    enterUpdateMode();
    // One run asked to stay busy: it completes, appends its data and raises its MSI at the usual
    // time, but Busy stays set for one more transfer period and then clears with no second
    // interrupt.
    card->holdBusyAtUpdateDone(1);
    descriptor.setWord(4, 4);
    wr(*card, kChControl, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    EXPECT_EQ(msis.size(), 1u);
    EXPECT_EQ(card->nvmImage().size(), 4u);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusBusy | kStatusDescStopped | kStatusDescCompleted);

    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    EXPECT_EQ(rd(*card, kChStatus, 1), kStatusDescStopped | kStatusDescCompleted);
    EXPECT_EQ(msis.size(), 1u);

    // Only the runs asked for: the next one goes idle with its interrupt.
    wr(*card, kChControl, 0, 1);
    wr(*card, kChControl, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    EXPECT_EQ(rd(*card, kChStatus, 1) & kStatusBusy, 0u);
    EXPECT_EQ(msis.size(), 2u);
}

} // namespace
} // namespace vcard::test
