// Streaming control: the exact start, stop and reset sequences on the card,
// reference counting across clients, a failed DMA preparation, and rate
// requests while a client streams.
#include <DriverKit/OSNumber.h>
#include <DriverKitStandIn/LogCapture.h>

#include "BusAddressTable.h"
#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

class StreamingControlTest : public StreamingFixture {
protected:
    // Reads the card's BAR0 register directly through the nub; a read that leaves the value
    // untouched yields 0.
    uint32_t cardRegister(uint32_t offset)
    {
        uint32_t value = 0;
        nub()->MemoryRead32(0, offset, &value);
        return value;
    }
};

TEST_F(StreamingControlTest, StartWritesTheStartSequence)
{
    start();
    IOUserClient* client = openAudio();
    card().clearAccesses();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);

    // The engine's table segments give the 64-bit bus addresses that the start writes as low and
    // high halves, to 0x210/0x214 and 0x220/0x224.
    const uint64_t h2cTable = engine()->mSegments[VQX_MondoEngine::kH2CTable].address;
    const uint64_t c2hTable = engine()->mSegments[VQX_MondoEngine::kC2HTable].address;
    // Order matters: interrupts are set to 0x2 first, then the audio control is programmed as for
    // 44100, then the tables, each with 384 descriptors, and the all-ones writes. Only after that
    // is bit 31 set in 0x200 (0x80000007), and last 0x404 becomes 0x3, turning on bit 0, the
    // timing interrupt.
    std::vector<std::string> expected = {
        R(0, 0x404), W(0, 0x404, 0x2), W(1, 0x200c, 0xffffffff), R(0, 0x200), W(0, 0x200, 0x4),
        // SetupAudioControl(44100): revision 2, codec enabled.
        R(0, 0x200), W(0, 0x200, 0x4), W(0, 0x100, 32), W(0, 0x314, 0x062020), W(0, 0x200, 0x7),
        W(0, 0x200, 0x7), R(0, 0x200),
        // The tables.
        W(0, 0x210, uint32_t(h2cTable)), W(0, 0x214, uint32_t(h2cTable >> 32)), W(0, 0x218, 384),
        W(0, 0x220, uint32_t(c2hTable)), W(0, 0x224, uint32_t(c2hTable >> 32)), W(0, 0x228, 384),
        W(0, 0x20, 0xffffffff), W(0, 0x24, 0xffffffff), W(0, 0x28, 0xffffffff), W(0, 0x2c, 0xffffffff),
        W(0, 0x64, 0xffffffff), W(0, 0x68, 0xffffffff), W(1, 0x2008, 0xffffffff), R(0, 0x200),
        W(0, 0x200, 0x80000007), R(0, 0x200), R(0, 0x404), W(0, 0x404, 0x3)};
    EXPECT_EQ(describe(barAccesses()), expected);
    EXPECT_TRUE(ivars()->mRunning);
    EXPECT_EQ(engine()->mArmed, 1u);
    EXPECT_TRUE(card().isStreaming());
}

TEST_F(StreamingControlTest, LastReleaseWritesTheStopSequence)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    card().clearAccesses();
    ASSERT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);

    // The stop undoes the start in reverse order: interrupts go to 0x2, streaming enable is
    // cleared (0x200 back to 0x7), then 0x404 is cleared entirely and 0x21c and 0x22c are zeroed
    // before two reads of offset 0.
    std::vector<std::string> expected = {R(0, 0x404),        W(0, 0x404, 0x2),        R(0, 0x200),
                                         W(0, 0x200, 0x7),   W(1, 0x200c, 0xffffffff), W(0, 0x404, 0),
                                         W(0, 0x21c, 0),     W(0, 0x22c, 0),          R(0, 0x0),
                                         R(0, 0x0)};
    EXPECT_EQ(describe(barAccesses()), expected);
    EXPECT_FALSE(ivars()->mRunning);
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_FALSE(card().isStreaming());
    // No DMA mapping of the rings is left behind.
    EXPECT_EQ(engine()->mH2CRingDMA, nullptr);
    EXPECT_EQ(engine()->mC2HRingDMA, nullptr);
}

TEST_F(StreamingControlTest, ResetRestartsStreamingAndTellsEveryAttachedClient)
{
    start();
    IOUserClient* first = openAudio();
    IOUserClient* second = openAudio();
    ASSERT_EQ(startStreaming(first), kIOReturnSuccess);
    runUntilTransfer(3);
    // Clearing the mark makes the check below count only the restart done by this reset.
    recordOf(first)->hardwareRestarted = 0;
    card().clearAccesses();

    onDriverQueue([&] { EXPECT_EQ(driver()->_resetHardware(), kIOReturnSuccess); });

    // A reset only drops streaming enable, rewrites frames per transfer and sets enable again. The
    // tables are not rewritten, which is why mArmed stays 1.
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(0, 0x200), W(0, 0x200, 0x7), W(0, 0x100, 32), W(0, 0x200, 0x80000007)}));
    // The second client never streamed, yet it is also told of the restart and counts the reset.
    for (IOUserClient* client : {first, second}) {
        EXPECT_EQ(recordOf(client)->hardwareRestarted, 1);
        EXPECT_EQ(recordOf(client)->resetCount, 1u);
    }
    EXPECT_TRUE(ivars()->mRunning);
    EXPECT_FALSE(ivars()->mWasRunning);
    EXPECT_EQ(engine()->mArmed, 1u) << "the tables stay with the card";
    EXPECT_TRUE(card().isStreaming());
}

TEST_F(StreamingControlTest, ResetWhileStoppedChangesNothing)
{
    start();
    IOUserClient* client = openAudio();
    card().clearAccesses();
    // With nothing running, the reset succeeds as a no-op: no access to the card and no count on
    // any client.
    onDriverQueue([&] { EXPECT_EQ(driver()->_resetHardware(), kIOReturnSuccess); });
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_EQ(recordOf(client)->resetCount, 0u);
}

TEST_F(StreamingControlTest, FirstReferenceStartsAndLastReleaseStops)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();

    // Only this first reference starts the card; the accesses are cleared afterwards so the later
    // checks see that the rest write nothing.
    ASSERT_EQ(driver()->retainStreaming(a), kIOReturnSuccess);
    EXPECT_TRUE(card().isStreaming());
    card().clearAccesses();

    // The second reference and a repeated one only count.
    EXPECT_EQ(driver()->retainStreaming(b), kIOReturnSuccess);
    // A client holds at most one reference, so b's repeat leaves the count at 2.
    EXPECT_EQ(driver()->retainStreaming(b), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 2u);
    EXPECT_EQ(recordOf(a)->streamingOn, 1);
    EXPECT_EQ(recordOf(b)->streamingOn, 1);

    // The first release leaves the card running.
    EXPECT_EQ(driver()->releaseStreaming(a), kIOReturnSuccess);
    // Releasing a reference the client does not hold still succeeds and changes neither the count
    // nor the card.
    EXPECT_EQ(driver()->releaseStreaming(a), kIOReturnSuccess) << "releasing without a reference";
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_TRUE(card().isStreaming());
    EXPECT_EQ(ivars()->mStreamingCount, 1u);
    EXPECT_EQ(recordOf(a)->streamingOn, 0);

    EXPECT_EQ(driver()->releaseStreaming(b), kIOReturnSuccess);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_EQ(ivars()->mStreamingCount, 0u);
    // Offset 0x404 is read back from the card to check that the stop turned every interrupt enable
    // off.
    EXPECT_EQ(cardRegister(0x404), 0u) << "the stop leaves every interrupt enable off";
}

TEST_F(StreamingControlTest, StopIsDeclinedWhileAReferenceIsHeld)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    card().clearAccesses();
    // While a reference is held, the stop returns success but writes nothing and leaves mRunning
    // set.
    onDriverQueue([&] { EXPECT_EQ(driver()->_stopHardware(), kIOReturnSuccess); });
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_TRUE(ivars()->mRunning);
}

TEST_F(StreamingControlTest, StartWhileRunningWritesNothing)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    card().clearAccesses();
    // A start while running is a no-op with success, so a second start request cannot repeat the
    // start sequence.
    onDriverQueue([&] { EXPECT_EQ(driver()->_startHardware(), kIOReturnSuccess); });
    EXPECT_TRUE(barAccesses().empty());
}

// The parameter picks the ring that occupyRing() blocks: true for host-to-card, false for
// card-to-host.
class FailedPreparationTest : public StreamingControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedPreparationTest, LeavesTheCardQuietAndTheReferenceCounted)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    const size_t mappingsBefore = sim::BusAddressTable::instance().mappingCount();
    occupyRing(GetParam());
    card().clearAccesses();

    // The failed start still keeps a's reference (count 1, streamingOn 1), so a's later release
    // balances it.
    EXPECT_EQ(driver()->retainStreaming(a), kIOReturnError);

    EXPECT_FALSE(ivars()->mRunning);
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_EQ(cardRegister(0x200) & 0x80000000u, 0u) << "streaming enable stays off";
    EXPECT_EQ(cardRegister(0x404) & 1u, 0u) << "timing interrupt stays off";
    EXPECT_TRUE(barAccesses([](const vcard::RegisterAccess& acc) {
                    return acc.write && acc.bar == 0 && acc.offset >= 0x210 && acc.offset <= 0x228;
                }).empty())
        << "the card never learns the tables";
    EXPECT_EQ(ivars()->mStreamingCount, 1u);
    EXPECT_EQ(recordOf(a)->streamingOn, 1);
    // Nothing the failed start prepared stays mapped for the card.
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappingsBefore);

    // A second client's reference neither starts the card nor fails.
    EXPECT_EQ(driver()->retainStreaming(b), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 2u);
    EXPECT_FALSE(card().isStreaming());

    // Once both give their references back, the next start works.
    EXPECT_EQ(driver()->releaseStreaming(a), kIOReturnSuccess);
    EXPECT_EQ(driver()->releaseStreaming(b), kIOReturnSuccess);
    EXPECT_EQ(driver()->retainStreaming(a), kIOReturnSuccess);
    EXPECT_TRUE(card().isStreaming());
}

INSTANTIATE_TEST_SUITE_P(Sides, FailedPreparationTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "HostToCard" : "CardToHost"); });

TEST_F(StreamingControlTest, RateRequestsWhileStreaming)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    card().clearAccesses();

    // While streaming, any other rate is refused with kIOReturnNotPermitted; even the unsupported
    // 32000 gets that code, not kIOReturnUnsupported. Nothing reaches the card, and the published
    // rate stays 44100.
    EXPECT_EQ(driver()->setSampleRate(48000), kIOReturnNotPermitted);
    EXPECT_EQ(driver()->setSampleRate(44100), kIOReturnSuccess) << "the current rate is always fine";
    EXPECT_EQ(driver()->setSampleRate(32000), kIOReturnNotPermitted);
    EXPECT_EQ(ivars()->mSampleRate, 44100u);
    EXPECT_TRUE(barAccesses().empty());

    OSDictionary* properties = nullptr;
    ASSERT_EQ(driver()->CopyProperties(&properties), kIOReturnSuccess);
    auto* rate = OSDynamicCast(OSNumber, properties->getObject(kVQXPropertySampleRate));
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->unsigned64BitValue(), 44100u);
    properties->release();
}

TEST_F(StreamingControlTest, ClientWrittenGeometryDoesNotReachTheCard)
{
    start();
    IOUserClient* client = openAudio();
    ControlBlock* block = controlBlock();
    // A client rewrites the shared geometry through its writable mapping.
    block->framesPerTransfer = 0;
    block->transfersPerRing = 1;
    block->h2cDescriptorCount = 0xFFFFFFFF;

    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    // The start still programs 384 descriptors into 0x218, exactly once.
    EXPECT_EQ(engine()->mH2CDescriptorCount, 384u);
    EXPECT_EQ(card().valuesWritten(0, 0x218), std::vector<uint32_t>{384});

    block->framesPerTransfer = 0xFFFFFFFF;
    block->transfersPerRing = 1;
    runUntilTransfer(5);
    EXPECT_FALSE(ivars()->mDeviceGone) << "index 5 is in range for the driver's own geometry";
    // The completed index is checked against the driver's own ring size, so index 5 neither trips
    // the device-gone path nor is rejected.
    EXPECT_EQ(block->h2cCompletedIndex, 5u);

    card().clearAccesses();
    onDriverQueue([&] { driver()->_resetHardware(); });
    // The reset writes the driver's 32 frames per transfer, not the client's 0xFFFFFFFF.
    EXPECT_EQ(card().valuesWritten(0, 0x100), std::vector<uint32_t>{32});
    EXPECT_TRUE(card().faults().empty());
}

TEST_F(StreamingControlTest, InvalidRequestorsAreRefusedAndLogged)
{
    start();
    IOUserClient* update = openClient(kUserClientType_Update);
    ASSERT_NE(update, nullptr);
    driverkit::LogCapture::clear();

    // Null and an update client are both refused with kIOReturnBadArgument. Each refusal logs
    // exactly one line, and no reference is counted.
    EXPECT_EQ(driver()->retainStreaming(nullptr), kIOReturnBadArgument);
    EXPECT_EQ(driver()->retainStreaming(update), kIOReturnBadArgument);
    EXPECT_EQ(driver()->releaseStreaming(nullptr), kIOReturnBadArgument);
    EXPECT_EQ(driver()->releaseStreaming(update), kIOReturnBadArgument);
    EXPECT_EQ(driverkit::LogCapture::lines(),
              (std::vector<std::string>{"_retainStreaming: VQXDriver::_retainStreaming: inRequestor is invalid\n",
                                        "_retainStreaming: VQXDriver::_retainStreaming: not a user client\n",
                                        "_releaseStreaming: VQXDriver::_releaseStreaming: inRequestor is invalid\n",
                                        "_releaseStreaming: VQXDriver::_releaseStreaming: not a user client\n"}));
    EXPECT_EQ(ivars()->mStreamingCount, 0u);
}

} // namespace
