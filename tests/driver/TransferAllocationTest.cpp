// A streaming unit's transfers allocate nothing, the whole way: the clock's
// event, the card's transfer and loopback, the interrupt's raise and
// delivery, and the driver's handler. The card keeps no record of register
// accesses, as in the machine (the record grows with every access).
#include "AllocationCount.h"
#include "StreamingFixture.h"

namespace {

class TransferAllocationTest : public StreamingFixture {};

TEST_F(TransferAllocationTest, TransfersOfAStreamingUnitAllocateNothing)
{
    start();
    card().setAccessRecording(false);
    IOUserClient* client = openAudio();
    ASSERT_EQ(driver()->setSampleRate(192000), kIOReturnSuccess);
    fillHostToCardRing();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    runUntilTransfer(1);

    // 299 transfers at 1500 a second, and round the ring: well inside the
    // one second before the driver's status timer first fires.
    const uint64_t interruptsBefore = card().interruptsRaised();
    const uint64_t allocationsBefore = testsupport::allocationCount();
    runUntilTransfer(300);
    const uint64_t allocations = testsupport::allocationCount() - allocationsBefore;

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(card().interruptsRaised() - interruptsBefore, 299u);
    EXPECT_EQ(controlBlock()->c2hCompletedIndex, 300u % controlBlock()->transfersPerRing)
        << "the driver's handler followed every transfer";
    EXPECT_EQ(capturedSample(0, 0), patternSample(0, 0));
    EXPECT_TRUE(card().faults().empty());
    EXPECT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);
}

} // namespace
