// One XDMA channel object against the card's XDMA core: binding, descriptor
// head, start, and acknowledging a run.
#include <cstring>

#include "DriverFixture.h"
#include "RegisterSequence.h"

using namespace seq;

namespace {

using Channel = com_tarvo_audio_VQXDriver_XDMA_Engine;

// Owns every DMA buffer and command made by dmaBuffer, so that each test can allocate freely and
// leave the release to TearDown.
class XdmaChannelTest : public DriverFixture {
protected:
    void TearDown() override
    {
        // Commands go before the buffers they were prepared against, then the base fixture tears
        // down.
        for (IODMACommand* command : mCommands) {
            command->release();
        }
        for (IOBufferMemoryDescriptor* buffer : mBuffers) {
            buffer->release();
        }
        DriverFixture::TearDown();
    }

    // DMA memory of `length` bytes for the card; returns its CPU address and bus address.
    uint8_t* dmaBuffer(uint64_t length, uint64_t* bus)
    {
        IOBufferMemoryDescriptor* buffer = nullptr;
        // Page-aligned, read-write memory so the card can both fetch and write it.
        EXPECT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, length, IOVMPageSize, &buffer),
                  kIOReturnSuccess);
        IODMACommandSpecification spec{};
        spec.maxAddressBits = 64;
        IODMACommand* command = nullptr;
        EXPECT_EQ(IODMACommand::Create(nub(), 0, &spec, &command), kIOReturnSuccess);
        // Exactly one segment is asked for, so the whole buffer must come back as one bus range
        // whose start is returned through bus.
        uint32_t segments = 1;
        IOAddressSegment segment{};
        EXPECT_EQ(command->PrepareForDMA(0, buffer, 0, 0, nullptr, &segments, &segment), kIOReturnSuccess);
        // Kept only so TearDown can release them.
        mBuffers.push_back(buffer);
        mCommands.push_back(command);
        *bus = segment.address;
        return addressOf(buffer);
    }

    // A bound host-to-card channel 0 whose descriptor head is one descriptor,
    // with or without the magic.
    void bindWithDescriptor(Channel& channel, bool magic)
    {
        uint64_t dataBus = 0;
        // The data buffer is never touched by the CPU; the descriptor refers to it only by bus
        // address.
        dmaBuffer(64, &dataBus);
        uint64_t descriptorBus = 0;
        uint8_t* descriptor = dmaBuffer(32, &descriptorBus);
        XDMADescriptor d{};
        // The non-magic control word is what makes the run end incomplete in the incomplete-run
        // test below.
        d.control = magic ? kXdmaDescriptorControl : 0x12340003;
        d.length = 64;
        // The 64-bit bus address is split across two 32-bit fields, low half first.
        d.srcAddrLo = uint32_t(dataBus);
        d.srcAddrHi = uint32_t(dataBus >> 32);
        std::memcpy(descriptor, &d, sizeof d);
        // SetSGDescHead writes nothing on an unbound channel, so binding has to come before the
        // head.
        channel.SetEngine(nub(), kXdmaH2C0);
        channel.mIncrementingAddress = 1;
        channel.SetEngineMask(1);
        channel.SetSGDescHead(descriptorBus, 0);
    }

    std::vector<IOBufferMemoryDescriptor*> mBuffers;
    std::vector<IODMACommand*> mCommands;
};

TEST_F(XdmaChannelTest, BindingDisablesEveryInterruptThenEnablesItsOwn)
{
    start();
    Channel channel;
    // A nonzero count and a non-idle state are preset to show that binding resets the state but
    // keeps the count.
    channel.mCompletedCount = 7;
    channel.mState = Channel::kCompleted;
    card().clearAccesses();
    channel.SetEngine(nub(), kXdmaC2H0);

    // For C2H0 the channel block is at 0x1000 and its SG-DMA block at 0x5000, matching the offsets
    // checked below.
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(1, 0x1000), W(1, 0x1098, 0xffffffff), W(1, 0x1094, 0x00f83e1e)}));
    EXPECT_EQ(channel.mDevice, nub());
    EXPECT_EQ(channel.mChannelOffset, 0x1000u);
    EXPECT_EQ(channel.mSGDMAOffset, 0x5000u);
    EXPECT_EQ(channel.mIdentifier >> 16, 0x1FC1u);
    EXPECT_EQ(channel.mState, Channel::kIdle);
    EXPECT_EQ(channel.mCompletedCount, 7u) << "kept across binding";
}

TEST_F(XdmaChannelTest, NothingHappensWithoutADeviceOrABusAddress)
{
    start();
    Channel channel;
    channel.mChannelOffset = 0x100;
    card().clearAccesses();
    channel.SetEngine(nullptr, 0);
    // Binding with no device leaves the channel as it was.
    EXPECT_EQ(channel.mChannelOffset, 0x100u);
    channel.SetSGDescHead(0x1'0000'0000ull, 0); // never bound
    channel.SetEngine(nub(), kXdmaH2C0);
    card().clearAccesses();
    channel.SetSGDescHead(0, 0); // no address
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_EQ(channel.mState, Channel::kIdle);
    EXPECT_FALSE(channel.DidEngineInterrupt(0xFFFFFFFF)) << "no mask given yet";
}

TEST_F(XdmaChannelTest, HeadAndStartWriteTheirWords)
{
    start();
    // Both address modes are run on fresh channels; the expected start words differ only by
    // 0x02000000, present when the address does not increment.
    for (uint8_t incrementing : {uint8_t(1), uint8_t(0)}) {
        Channel channel;
        channel.SetEngine(nub(), kXdmaH2C0);
        channel.mIncrementingAddress = incrementing;
        card().clearAccesses();
        // As the expected writes show, 0x2'1234'5678 splits into 0x12345678 at 0x4080 and 0x2 at
        // 0x4084; the 3 goes to 0x4088, and Start writes its control word at 0x4.
        channel.SetSGDescHead(0x2'1234'5678ull, 3);
        EXPECT_EQ(channel.mState, Channel::kReady);
        channel.Start();
        EXPECT_EQ(channel.mState, Channel::kRunning);
        EXPECT_EQ(channel.mStartTime, clock().now());
        EXPECT_EQ(describe(barAccesses()),
                  (std::vector<std::string>{W(1, 0x4080, 0x12345678), W(1, 0x4084, 0x2), W(1, 0x4088, 3),
                                            W(1, 0x4, incrementing ? 0x00f83e1fu : 0x02f83e1fu)}));
        channel.ClearInterrupt(); // stop the run again
        clock().advanceNanoseconds(100'000);
    }
}

TEST_F(XdmaChannelTest, ClearInterruptLeavesABusyChannelRunning)
{
    start();
    Channel channel;
    bindWithDescriptor(channel, true);
    channel.Start();
    card().clearAccesses();

    const uint32_t status = channel.ClearInterrupt();
    // The clock has not moved since Start, so the virtual card still reports the run busy.
    EXPECT_EQ(status & kXdmaStatusBusy, kXdmaStatusBusy);
    EXPECT_EQ(channel.mLastStatus, status);
    EXPECT_EQ(channel.mState, Channel::kRunning);
    EXPECT_EQ(channel.mCompletedDescriptors, 0u);
    // A busy status ends the work after the status read: no control write and no further reads.
    EXPECT_EQ(describe(barAccesses()), std::vector<std::string>{R(1, 0x40)});
}

TEST_F(XdmaChannelTest, ClearInterruptAcknowledgesACompletedRun)
{
    start();
    Channel channel;
    bindWithDescriptor(channel, true);
    channel.Start();
    // One nanosecond past the virtual card's transfer time, so the run has finished when the
    // status is read.
    clock().advanceNanoseconds(vcard::VirtualCard::kUpdateTransferMicroseconds * 1000 + 1);
    card().clearAccesses();

    const uint32_t status = channel.ClearInterrupt();
    EXPECT_EQ(status & kXdmaStatusDescCompleted, kXdmaStatusDescCompleted);
    // A completed run is stopped by writing 0 to the control word, and both follow-up registers
    // are then read.
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(1, 0x40), W(1, 0x4, 0), R(1, 0x44), R(1, 0x48)}));
    EXPECT_EQ(channel.mCompletedCount, 1u);
    EXPECT_EQ(channel.mCompletedDescriptors, 1u);
    EXPECT_EQ(channel.mLastIncompleteStatus, 0u);
    EXPECT_EQ(channel.mState, Channel::kReady);
}

TEST_F(XdmaChannelTest, ClearInterruptKeepsTheStatusOfAnIncompleteRun)
{
    start();
    Channel channel;
    bindWithDescriptor(channel, false);
    channel.Start();
    clock().advanceNanoseconds(vcard::VirtualCard::kUpdateTransferMicroseconds * 1000 + 1);
    card().clearAccesses();

    const uint32_t status = channel.ClearInterrupt();
    EXPECT_EQ(status & (kXdmaStatusBusy | kXdmaStatusDescCompleted), 0u);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(channel.mLastIncompleteStatus, status);
    EXPECT_EQ(channel.mCompletedDescriptors, 0u);
    // Without completion the read at 0x48 is skipped, and the status is kept in
    // mLastIncompleteStatus for later inspection.
    EXPECT_EQ(describe(barAccesses()), (std::vector<std::string>{R(1, 0x40), W(1, 0x4, 0), R(1, 0x44)}));
    EXPECT_EQ(channel.mState, Channel::kReady);
}

TEST_F(XdmaChannelTest, ClearInterruptOnAGoneCardChangesNothing)
{
    start();
    Channel channel;
    channel.SetEngine(nub(), kXdmaH2C0);
    channel.mState = Channel::kRunning;
    // A removed card reads back all ones; ClearInterrupt returns that value without touching the
    // state.
    card().remove();
    EXPECT_EQ(channel.ClearInterrupt(), 0xFFFFFFFFu);
    EXPECT_EQ(channel.mState, Channel::kRunning);

    // An unbound channel reads no register and returns the last status it stored.
    Channel unbound;
    unbound.mLastStatus = 0x42;
    EXPECT_EQ(unbound.ClearInterrupt(), 0x42u);
}

} // namespace
