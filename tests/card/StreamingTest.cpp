/*
 * Tests the streaming engine that StreamRig sets up. Each period is derived from the rate code and
 * the frames per transfer. In each one the card reads one host-to-card descriptor and slice and
 * copies output slots into the matching card-to-host slice. It then advances both current-index
 * registers, updates the frame counter and interrupt status, and sends an MSI if the enable and
 * mask allow it. Faults from bad descriptors, unmapped or overrun memory and bus mastering being
 * off are logged while the timing continues. at() gives the exact tick at which transfer n ends,
 * and tests step the clock to those deadlines.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class StreamingTest : public CardTest {
protected:
    // Ticks of transfer n at 1/1 timebase.
    static uint64_t at(uint64_t n, uint32_t frames = 32, uint32_t rate = 48000)
    {
        // The deadline comes from n in one division, so truncation never adds up across periods.
        // With one tick per nanosecond, at(1) is kStart + 666,666 and at(3) is kStart + 2,000,000.
        return kStart + n * frames * 1'000'000'000ull / rate;
    }
    static void advanceTo(uint64_t ticks) { sim::Time::instance().advanceTo(ticks); }

    std::unique_ptr<VirtualCard> makeCardWithSink(CardConfig config = {})
    {
        auto card = makeCard(std::move(config));
        card->setInterruptSink([this](uint32_t vector) { msis.push_back(vector); });
        return card;
    }

    std::vector<uint32_t> msis;
};

TEST_F(StreamingTest, TransfersEndOnExactDeadlinesWithoutDrift)
{
    // A 24 MHz-style timebase: 125/3 ns per tick. 44100 Hz, 32 frames: one
    // transfer every 17414.97 ticks; transfer 44100 ends at exactly 32 s.
    sim::Time::instance().useSimulated(125, 3, kStart);
    auto card = makeCard();
    StreamRig rig(*card, 32, 4);
    rig.start(0);
    auto ticks = [](uint64_t n) { return kStart + n * 32 * 1'000'000'000ull * 3 / (44100ull * 125); };
    ASSERT_EQ(ticks(1), kStart + 17414);
    ASSERT_EQ(ticks(44100), kStart + 768'000'000);

    // One tick before a deadline the transfer has not happened; on the tick it has.
    advanceTo(ticks(1) - 1);
    EXPECT_EQ(card->transfersCompleted(), 0u);
    advanceTo(ticks(1));
    EXPECT_EQ(card->transfersCompleted(), 1u);
    advanceTo(ticks(44100) - 1);
    EXPECT_EQ(card->transfersCompleted(), 44099u) << "rounded periods would have drifted early";
    advanceTo(ticks(44100));
    EXPECT_EQ(card->transfersCompleted(), 44100u);
    EXPECT_TRUE(card->faults().empty());
}

TEST_F(StreamingTest, RateCodesSetThePeriod)
{
    struct Case { uint32_t code, rate; };
    // Codes 3 and 7 are expected to run at 44100 like code 0.
    for (Case c : { Case { 0, 44100 }, Case { 4, 48000 }, Case { 1, 88200 }, Case { 5, 96000 }, Case { 2, 176400 },
                    Case { 6, 192000 }, Case { 3, 44100 }, Case { 7, 44100 } }) {
        // Each case resets the clock to kStart so its card's schedule starts from the same tick.
        // For 64 frames at 48000, at(10) is kStart + 13,333,333.
        sim::Time::instance().useSimulated(1, 1, kStart);
        auto card = makeCard();
        StreamRig rig(*card, 64, 2);
        rig.start(c.code);
        advanceTo(at(10, 64, c.rate) - 1);
        EXPECT_EQ(card->transfersCompleted(), 9u) << c.code;
        advanceTo(at(10, 64, c.rate));
        EXPECT_EQ(card->transfersCompleted(), 10u) << c.code;
    }
}

TEST_F(StreamingTest, LoopbackCopiesOutputSlotsIntoInputFramesOfTheSameSlice)
{
    for (CardConfig config : { CardConfig::sixteenChannel(), CardConfig::eightChannel() }) {
        sim::Time::instance().useSimulated(1, 1, kStart);
        auto card = makeCard(config);
        StreamRig rig(*card, 32, 2);
        // Host-to-card frames are 128 bytes, 32 slots of 4 bytes. Each word is tagged with its
        // frame and slot across both 32-frame slices.
        for (uint32_t f = 0; f < 64; ++f)
            for (uint32_t s = 0; s < 32; ++s)
                rig.h2cRing.setWord(f * 128 + s * 4, 0xA0000000 | (f << 8) | s);
        std::fill(rig.c2hRing.bytes.begin(), rig.c2hRing.bytes.end(), 0xEE);
        rig.start();

        advanceTo(at(1));
        // After transfer 1 only slice 0 has been written. Slice 1 starts at byte 2048 because
        // card-to-host frames are 64 bytes.
        EXPECT_EQ(rig.c2hRing.word(32 * 64), 0xEEEEEEEEu) << "slice 1 not yet written";
        advanceTo(at(2));
        unsigned channels = config.channelCount();
        for (uint32_t f = 0; f < 64; ++f)
            for (uint32_t k = 0; k < 16; ++k) {
                // Card-to-host frames have 16 slots. Slots at or beyond the card's channel count
                // read 0, so the eight-channel card copies only slots 0 to 7.
                uint32_t expected = k < channels ? (0xA0000000 | (f << 8) | k) : 0;
                ASSERT_EQ(rig.c2hRing.word(f * 64 + k * 4), expected) << "frame " << f << " slot " << k << " of " << channels;
            }
        EXPECT_TRUE(card->faults().empty());
    }
}

TEST_F(StreamingTest, IndicesWrapAndResetOnZeroWrites)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 3);
    rig.start();
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 0u);
    advanceTo(at(2));
    // With three descriptors, each transfer advances the index. It wraps to 0 at transfer 3 and is
    // 1 after transfer 4.
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 2u);
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 2u);
    advanceTo(at(3));
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 0u);
    advanceTo(at(4));
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 1u);

    wr(*card, reg::kH2CCurrentIndex, 2); // only 0 is taken
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 1u);
    // Writing 0 resets only the host-to-card index; the card-to-host index keeps 1.
    wr(*card, reg::kH2CCurrentIndex, 0);
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 0u);
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 1u);
}

TEST_F(StreamingTest, ALaggingCardToHostSideTrailsByItsLagAndStillLoopsFrameForFrame)
{
    auto card = makeCard();
    // With a lag of 2, the card-to-host index holds at 0 for two transfers and then trails by two.
    // At transfer 5 it is 3 against 1. At transfer 6 all four slices are written and it has
    // wrapped to 0. Each slice still receives the host-to-card slice with the same index.
    card->setCardToHostLag(2);
    StreamRig rig(*card, 32, 4);
    for (uint32_t slice = 0; slice < 4; ++slice)
        rig.h2cRing.setWord(slice * rig.h2cSlice(), 0xB0000000 | slice);
    std::fill(rig.c2hRing.bytes.begin(), rig.c2hRing.bytes.end(), 0xEE);
    rig.start();

    struct Step { uint64_t transfer; uint32_t h2cIndex, c2hIndex, slicesWritten; };
    for (Step s : { Step { 1, 1, 0, 0 }, Step { 2, 2, 0, 0 }, Step { 3, 3, 1, 1 }, Step { 5, 1, 3, 3 },
                    Step { 6, 2, 0, 4 } }) {
        SCOPED_TRACE(s.transfer);
        advanceTo(at(s.transfer));
        EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), s.h2cIndex);
        EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), s.c2hIndex);
        for (uint32_t slice = 0; slice < 4; ++slice) {
            const uint32_t want = slice < s.slicesWritten ? (0xB0000000 | slice) : 0xEEEEEEEE;
            EXPECT_EQ(rig.c2hRing.word(slice * rig.c2hSlice()), want) << "slice " << slice;
        }
    }

    // Lowering the lag catches up at the next transfer.
    card->setCardToHostLag(0);
    advanceTo(at(7));
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), rd(*card, reg::kH2CCurrentIndex));
    EXPECT_TRUE(card->faults().empty());
}

TEST_F(StreamingTest, InjectedIndexIsReadThenTheRealOneReturns)
{
    auto card = makeCard();
    // Only the next two card-to-host index reads return 384. The third returns the real value, 0,
    // and the host-to-card index is not affected.
    card->injectCurrentIndex(IndexRegister::C2H, 384, 2);
    EXPECT_EQ(rd(*card, reg::kH2CCurrentIndex), 0u);
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 384u);
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 384u);
    EXPECT_EQ(rd(*card, reg::kC2HCurrentIndex), 0u);
}

TEST_F(StreamingTest, FrameCounterIsEightBitsAndEveryTransferRaisesTheMsi)
{
    CardConfig config;
    config.interruptTypes = { 0, kInterruptTypeMsi }; // first MSI at index 1
    auto card = makeCardWithSink(config);
    StreamRig rig(*card, 32, 4);
    rig.start();
    // 259 mod 256 is 3, so the 8-bit counter reads 3. The status shows the counter in its second
    // byte and the timing bit in bit 0. Every MSI uses vector 1, the index of the first MSI type.
    advanceTo(at(259));
    EXPECT_EQ(card->frameCounter(), 3u);
    EXPECT_EQ(rd(*card, card->layout().interruptStatus), 0x0301u);
    EXPECT_EQ(msis.size(), 259u);
    EXPECT_EQ(msis.front(), 1u);
}

TEST_F(StreamingTest, NoMsiWithoutAnMsiVector)
{
    CardConfig config;
    config.interruptTypes = { 0 };
    auto card = makeCardWithSink(config);
    uint64_t type = 0;
    // Vector 0 exists with type 0; index 1 does not exist, so the query returns false.
    EXPECT_TRUE(card->interruptType(0, &type));
    EXPECT_EQ(type, 0u);
    EXPECT_FALSE(card->interruptType(1, &type));
    StreamRig rig(*card, 32, 4);
    rig.start();
    advanceTo(at(3));
    EXPECT_TRUE(msis.empty());
    // Without an MSI type no MSI is sent, but status bit 0 is still set.
    EXPECT_EQ(rd(*card, card->layout().interruptStatus) & 1, 1u);
}

TEST_F(StreamingTest, InterruptEnableBitGatesTheMsi)
{
    auto card = makeCardWithSink();
    StreamRig rig(*card, 32, 4);
    rig.start();
    // This clears only bit 0, the timing interrupt, so no MSI is sent and none is held pending.
    wr(*card, card->layout().interruptEnable, 0xFFFFFFFE); // timing interrupt off
    advanceTo(at(2));
    EXPECT_TRUE(msis.empty());
    EXPECT_FALSE(card->userInterruptPending());
    EXPECT_EQ(rd(*card, card->layout().interruptStatus), 0x0201u) << "the status still records the transfer";
    wr(*card, card->layout().interruptEnable, 1);
    advanceTo(at(3));
    EXPECT_EQ(msis.size(), 1u);
}

TEST_F(StreamingTest, MaskedInterruptIsHeldAndDeliveredOnUnmask)
{
    auto card = makeCardWithSink();
    StreamRig rig(*card, 32, 4);
    rig.start();
    advanceTo(at(1));
    ASSERT_EQ(msis.size(), 1u);

    // The handler masks at entry and unmasks at exit.
    wr(*card, xdma::kIrqBlock + xdma::kIrqUserMaskW1C, 0xFFFFFFFF, 1);
    advanceTo(at(3));
    EXPECT_EQ(msis.size(), 1u);
    EXPECT_TRUE(card->userInterruptPending());
    // The request register reads 1 while the interrupt is held.
    EXPECT_EQ(rd(*card, xdma::kIrqBlock + xdma::kIrqUserRequest, 1), 1u);

    wr(*card, xdma::kIrqBlock + xdma::kIrqUserMaskW1S, 0xFFFFFFFF, 1);
    EXPECT_EQ(msis.size(), 2u) << "one MSI for the held interrupts";
    EXPECT_FALSE(card->userInterruptPending());
    wr(*card, xdma::kIrqBlock + xdma::kIrqUserMaskW1S, 0xFFFFFFFF, 1);
    EXPECT_EQ(msis.size(), 2u) << "a mask that was already open delivers nothing";
}

TEST_F(StreamingTest, CoalescedInterruptsStepTheCounterByN)
{
    auto card = makeCardWithSink();
    // With coalescing of 4, an MSI is raised only on every fourth transfer. After three transfers,
    // status bit 0 is clear and the counter reads 3. After eight transfers two MSIs have gone out
    // and the status is 0x0801.
    card->setInterruptCoalescing(4);
    StreamRig rig(*card, 32, 4);
    rig.start();
    advanceTo(at(3));
    EXPECT_TRUE(msis.empty());
    EXPECT_EQ(rd(*card, card->layout().interruptStatus), 0x0300u);
    advanceTo(at(8));
    EXPECT_EQ(msis.size(), 2u);
    EXPECT_EQ(rd(*card, card->layout().interruptStatus), 0x0801u);
}

TEST_F(StreamingTest, EngineNeedsBothTablesAndNonZeroCounts)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 2);
    // Streaming enable with no tables programmed leaves the engine stopped.
    wr(*card, reg::kAudioControl, (4u << reg::kRateCodeShift) | reg::kStreamingEnable);
    advanceTo(at(5));
    EXPECT_FALSE(card->isStreaming());

    wr(*card, reg::kH2CTableAddrLo, uint32_t(rig.h2cTable.bus));
    wr(*card, reg::kH2CTableAddrHi, uint32_t(rig.h2cTable.bus >> 32));
    wr(*card, reg::kH2CTableCount, 2);
    wr(*card, reg::kC2HTableAddrLo, uint32_t(rig.c2hTable.bus));
    wr(*card, reg::kC2HTableAddrHi, uint32_t(rig.c2hTable.bus >> 32));
    wr(*card, reg::kC2HTableCount, 0);
    advanceTo(at(10));
    EXPECT_FALSE(card->isStreaming()) << "a zero count cannot be walked";

    wr(*card, reg::kC2HTableCount, 2); // the last table register starts it
    EXPECT_TRUE(card->isStreaming());
    // The schedule starts when the engine starts, at at(10), so the first transfer ends one period
    // later, at at(10) + (at(1) − kStart).
    advanceTo(at(10) + at(1) - kStart);
    EXPECT_EQ(card->transfersCompleted(), 1u);
}

TEST_F(StreamingTest, ClearingBit31StopsAndSettingItStartsAfresh)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 4);
    rig.start();
    advanceTo(at(2));
    rig.stop();
    EXPECT_FALSE(card->isStreaming());
    advanceTo(at(20));
    EXPECT_EQ(card->transfersCompleted(), 2u);

    wr(*card, reg::kAudioControl, rd(*card, reg::kAudioControl) | reg::kStreamingEnable);
    // Restarting begins a fresh schedule from at(20). One tick before the first new period ends,
    // the count is still 2.
    advanceTo(at(20) + at(1) - kStart - 1);
    EXPECT_EQ(card->transfersCompleted(), 2u);
    advanceTo(at(20) + at(1) - kStart);
    EXPECT_EQ(card->transfersCompleted(), 3u);
}

TEST_F(StreamingTest, BadDescriptorsAreFaultsWhileTimingGoesOn)
{
    auto card = makeCardWithSink();
    StreamRig rig(*card, 32, 4);
    std::fill(rig.h2cRing.bytes.begin(), rig.h2cRing.bytes.end(), 0x11);
    std::fill(rig.c2hRing.bytes.begin(), rig.c2hRing.bytes.end(), 0xEE);
    rig.h2cTable.setWord(1 * 32, 0xAD4C0003);      // H2C 1: bad magic
    rig.c2hTable.setWord(2 * 32 + 4, 32 * 128);    // C2H 2: wrong length
    rig.start();
    advanceTo(at(4));

    // Faults are logged in transfer order: host-to-card index 1, then card-to-host index 2. The
    // error status clears on read, so the second read returns 0.
    auto faults = card->faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].kind, FaultKind::H2CDescriptorInvalid);
    EXPECT_EQ(faults[0].index, 1u);
    EXPECT_EQ(faults[0].busAddress, rig.h2cTable.bus + 32);
    EXPECT_EQ(faults[1].kind, FaultKind::C2HDescriptorInvalid);
    EXPECT_EQ(faults[1].index, 2u);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), reg::kErrorH2CDescriptor | reg::kErrorC2HDescriptor);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), 0u);

    // Card-to-host slices are 2048 bytes. Slice 1 gets silence because host-to-card 1 was bad,
    // slice 2 keeps its fill, and slice 3 gets the looped 0x11 data. An MSI is still raised for
    // each of the four transfers.
    EXPECT_EQ(rig.c2hRing.word(1 * 2048), 0u) << "no input: the slice carries silence";
    EXPECT_EQ(rig.c2hRing.word(2 * 2048), 0xEEEEEEEEu) << "an invalid destination is not written";
    EXPECT_EQ(rig.c2hRing.word(3 * 2048), 0x11111111u);
    EXPECT_EQ(msis.size(), 4u);
    EXPECT_EQ(card->currentIndex(IndexRegister::H2C), 0u);
}

TEST_F(StreamingTest, UnmappedMemoryIsAFaultWithTheDmaAddressBit)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 4);
    rig.start();
    advanceTo(at(1));
    rig.c2hRing.unmap(); // as after CompleteDMA
    advanceTo(at(2));
    rig.h2cTable.unmap();
    advanceTo(at(3));

    // Transfer 2 faults on slice 1's destination. Transfer 3 finds the host-to-card table
    // unreadable and slice 2's destination unmapped. The error word shows only the DMA-address
    // bit, and all three transfers still count.
    auto faults = card->faults();
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].kind, FaultKind::C2HDestinationUnmapped);
    EXPECT_EQ(faults[0].busAddress, rig.c2hRing.bus + 1 * 2048);
    EXPECT_EQ(faults[1].kind, FaultKind::H2CDescriptorUnreadable);
    EXPECT_EQ(faults[2].kind, FaultKind::C2HDestinationUnmapped);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), reg::kErrorDmaAddress);
    EXPECT_EQ(card->transfersCompleted(), 3u);
}

// A slice that starts inside its mapping but runs past its end is refused as
// a whole: a fault, nothing copied out of or into the bytes beyond.
TEST_F(StreamingTest, ASliceRunningPastItsMappingIsAFaultAndMovesNothing)
{
    struct Case {
        const char* name;
        bool hostToCard; // which side's last descriptor points 64 bytes too far
        FaultKind kind;
    };
    for (Case c : { Case { "host-to-card source", true, FaultKind::H2CSourceUnmapped },
                    Case { "card-to-host destination", false, FaultKind::C2HDestinationUnmapped } }) {
        SCOPED_TRACE(c.name);
        sim::Time::instance().useSimulated(1, 1, kStart);
        auto card = makeCard();
        StreamRig rig(*card, 32, 2);
        std::fill(rig.h2cRing.bytes.begin(), rig.h2cRing.bytes.end(), 0x11);
        std::fill(rig.c2hRing.bytes.begin(), rig.c2hRing.bytes.end(), 0xEE);
        uint64_t shifted;
        if (c.hostToCard) {
            // The ring holds two slices, so a slice starting one slice plus 64 bytes in runs 64
            // bytes past the ring's end.
            shifted = rig.h2cRing.bus + rig.h2cSlice() + 64;
            writeDescriptor(rig.h2cTable, 1, rig.h2cSlice(), shifted, 0);
        } else {
            shifted = rig.c2hRing.bus + rig.c2hSlice() + 64;
            writeDescriptor(rig.c2hTable, 1, rig.c2hSlice(), rig.writeBack.bus, shifted);
        }
        rig.start();
        advanceTo(at(2));

        auto faults = card->faults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].kind, c.kind);
        EXPECT_EQ(faults[0].index, 1u);
        EXPECT_EQ(faults[0].busAddress, shifted);
        EXPECT_EQ(rd(*card, reg::kErrorStatus), reg::kErrorDmaAddress);
        EXPECT_EQ(rig.c2hRing.word(0), 0x11111111u) << "the good transfer before it";
        // A host-to-card source fault leaves the card-to-host slice silent. A card-to-host
        // destination fault leaves it unwritten.
        const uint32_t second = c.hostToCard ? 0u : 0xEEEEEEEEu; // silence, or not written at all
        for (size_t offset = rig.c2hSlice(); offset < rig.c2hRing.bytes.size(); offset += 4)
            ASSERT_EQ(rig.c2hRing.word(offset), second) << "offset " << offset;
    }
}

TEST_F(StreamingTest, ACardLeftStreamingFromUnmappedTablesKeepsOnlyTheNewestFaults)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 4);
    rig.start();
    rig.h2cTable.unmap();
    // Every transfer adds a fault, but the log keeps only the newest kMaxFaults. The oldest are
    // dropped, so the first entry is still older than the last, and timing carries on.
    advanceTo(at(VirtualCard::kMaxFaults + 100));

    auto faults = card->faults();
    ASSERT_EQ(faults.size(), VirtualCard::kMaxFaults);
    EXPECT_LT(faults.front().ticks, faults.back().ticks);
    EXPECT_EQ(card->transfersCompleted(), VirtualCard::kMaxFaults + 100);
}

TEST_F(StreamingTest, BusMasterOffBlocksDma)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 2);
    std::fill(rig.h2cRing.bytes.begin(), rig.h2cRing.bytes.end(), 0x11);
    rig.start();
    // Bus mastering is switched off after start. The first transfer copies nothing, logs one
    // BusMasterDisabled fault and sets the bus-master error bit.
    card->configWrite(cfg::kCommand, 2, cfg::kCommandMemorySpace);
    advanceTo(at(1));
    EXPECT_EQ(rig.c2hRing.word(0), 0u);
    ASSERT_EQ(card->faults().size(), 1u);
    EXPECT_EQ(card->faults()[0].kind, FaultKind::BusMasterDisabled);
    EXPECT_EQ(rd(*card, reg::kErrorStatus), reg::kErrorBusMaster);
}

TEST_F(StreamingTest, DestroyingTheCardCancelsItsScheduledTransfer)
{
    auto card = makeCard();
    StreamRig rig(*card, 32, 2);
    rig.start();
    // The card is destroyed while a transfer is scheduled on the simulated clock. Advancing time
    // afterwards must not run it.
    card.reset();
    advanceTo(at(5)); // must not reach the destroyed card
    SUCCEED();
}

} // namespace
} // namespace vcard::test
