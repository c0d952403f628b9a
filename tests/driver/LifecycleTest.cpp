// The service's life: nested dispatch on "Default", power states, stop, and
// what power-down does to a running stream.
#include <DriverKit/IODispatchQueue.h>

#include "BusAddressTable.h"
#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

class LifecycleTest : public StreamingFixture {
protected:
    // True if any PCI config-space write hit the given offset.
    bool configWritten(uint64_t offset)
    {
        return !card().accesses([offset](const vcard::RegisterAccess& a) {
                          return a.space == vcard::AccessSpace::Config && a.write && a.offset == offset;
                      }).empty();
    }
};

TEST_F(LifecycleTest, NestedDispatchOntoDefaultRunsAtOnce)
{
    start();
    IOReturn result = kIOReturnError;
    // Calling setSampleRate from a block already on the driver queue returns at once instead of
    // blocking.
    onDriverQueue([&] { result = driver()->setSampleRate(48000); });
    EXPECT_EQ(result, kIOReturnSuccess);
    EXPECT_EQ(ivars()->mSampleRate, 48000u);
}

TEST_F(LifecycleTest, AWorkerDispatchedFromAnotherQueueHandsBackItsResult)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);

    IODispatchQueue* other = nullptr;
    ASSERT_EQ(IODispatchQueue::Create("Other", 0, 0, &other), kIOReturnSuccess);
    // __block lets the block below write the results back.
    __block IOReturn refused = kIOReturnSuccess;
    __block IOReturn released = kIOReturnError;
    other->DispatchSync(^{
        refused = driver()->setSampleRate(96000);
        released = driver()->releaseStreaming(client);
    });
    other->release();
    // A rate change while streaming is refused. releaseStreaming, reached from another queue, has
    // finished by the time DispatchSync returns.
    EXPECT_EQ(refused, kIOReturnNotPermitted);
    EXPECT_EQ(released, kIOReturnSuccess);
    EXPECT_FALSE(card().isStreaming()) << "the release had finished when the call returned";
}

TEST_F(LifecycleTest, PowerDownWhileStoppedFreesTheTablesWithoutWaiting)
{
    start();
    openAudio(); // arms the status timer
    const uint64_t before = clock().now();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    // With nothing streaming, power-down does not wait. It frees the tables and the write-back
    // buffer but keeps the rings.
    EXPECT_EQ(clock().now(), before);
    EXPECT_FALSE(engine()->mTablesAllocated);
    EXPECT_EQ(engine()->mH2CTable, nullptr);
    EXPECT_EQ(engine()->mWriteBack, nullptr);
    EXPECT_TRUE(engine()->mRingsAllocated);

    // The status timer is off.
    card().clearAccesses();
    clock().advanceTo(before + 3'000'000'000ull);
    // Three simulated seconds pass with no BAR access, so the status timer that openAudio armed
    // has stopped.
    EXPECT_TRUE(barAccesses().empty());
}

TEST_F(LifecycleTest, PowerOnRepeatsTheWholeBringUpAndReusesTheSharedBuffers)
{
    start();
    // What the start's bring-up did: everything but Start's own firmware read
    // and the interrupt enables at its end.
    auto startSequence = describe(barAccesses());
    // Drops Start's firmware read at the front and the two interrupt enables at the back. What is
    // left is the bring-up that power-on must repeat exactly.
    std::vector<std::string> bringUp(startSequence.begin() + 1, startSequence.end() - 2);

    IOUserClient* client = openAudio();
    IOMemoryDescriptor* mapped = copyMemory(client, kMemoryType_ControlBlock);
    ASSERT_NE(mapped, nullptr);
    auto* clientView = reinterpret_cast<ControlBlock*>(addressOf(mapped));
    VQX_MondoEngine* group = engine();
    IOBufferMemoryDescriptor* h2cRing = group->mH2CRing;
    IOBufferMemoryDescriptor* controlBlockMemory = group->mControlBlockMemory;
    const size_t mappings = sim::BusAddressTable::instance().mappingCount();

    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    // Written through the client's mapping, so the checks below show that power-on refills the
    // same live ControlBlock and replaces 77 with 32.
    clientView->framesPerTransfer = 77; // scribbled on while powered down
    card().clearAccesses();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);

    EXPECT_EQ(describe(barAccesses()), bringUp);
    EXPECT_EQ(engine(), group) << "one engine group per service";
    EXPECT_EQ(group->mH2CRing, h2cRing);
    EXPECT_EQ(group->mControlBlockMemory, controlBlockMemory);
    EXPECT_TRUE(group->mTablesAllocated);
    EXPECT_TRUE(group->mRingsAllocated);
    // An unchanged mapping count means power-on reuses the existing buffers' mappings.
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappings);
    // The client's mapping is the live ControlBlock, zeroed and filled again.
    EXPECT_EQ(clientView->framesPerTransfer, 32u);
    EXPECT_EQ(clientView->transfersPerRing, 384u);
    EXPECT_EQ(clientView->maxChannels, 16u);
    mapped->release();
}

TEST_F(LifecycleTest, PowerOnProgramsTheCodecForTheCurrentRate)
{
    start();
    ASSERT_EQ(driver()->setSampleRate(96000), kIOReturnSuccess);
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    const size_t before = card().codecLog().size();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);

    const auto log = card().codecLog();
    // Power-on sends ten codec words for 96 kHz, checked in order against the log entries added
    // after power-down.
    ASSERT_EQ(log.size(), before + 10);
    EXPECT_EQ(std::vector<uint32_t>(log.begin() + before, log.end()),
              (std::vector<uint32_t>{0x050909, 0x030707, 0x061010, 0x070000, 0x080000, 0x090000, 0x161010, 0x170808,
                                     0x1E7070, 0x050101}));
}

TEST_F(LifecycleTest, AStreamAfterAPowerCycleTakesTheTransferPeriodOfItsOwnGeometry)
{
    start();
    ASSERT_EQ(driver()->setSampleRate(192000), kIOReturnSuccess);
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);
    // The bring-up left 32 frames per transfer; this attach arms the timer with them.
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);

    ASSERT_EQ(engine()->mFramesPerTransfer, 128u);
    // 128 frames at 192000 Hz is 666,666.67 µs... rather, 666,666 ns after truncation, so the
    // period follows the geometry picked at stream start, not the 32 frames left by bring-up.
    EXPECT_EQ(ivars()->mTransferPeriod, 666'666u) << "128 frames at 192 kHz on a 1/1 timebase";
}

TEST_F(LifecycleTest, OtherPowerFlagsOnlyReachTheBaseClass)
{
    start();
    card().clearAccesses();
    // Flags other than full off and full on cause no card access and keep the tables.
    for (uint32_t flags : {1u, 3u, uint32_t(kIOServicePowerCapabilityLow)}) {
        EXPECT_EQ(setPowerState(flags), kIOReturnSuccess);
    }
    EXPECT_TRUE(card().accesses().empty());
    EXPECT_TRUE(engine()->mTablesAllocated);
}

TEST_F(LifecycleTest, StopQuietsTheCardAndClosesThePciDevice)
{
    start();
    card().clearAccesses();
    onDriverQueue([&] { EXPECT_EQ(driver()->Stop(nub()), kIOReturnSuccess); });

    // Stop does a firmware read, three BAR0 writes and then a read-modify-write that clears the
    // PCI command register; after that another service can open the nub.
    EXPECT_EQ(describe(card().accesses()),
              (std::vector<std::string>{R(0, 0x0), W(0, 0x500, 0x80001f1f), W(0, 0x504, 0x80001f1f), W(0, 0x508, 0),
                                        CR(0x4), CW(0x4, 0x0)}));
    EXPECT_FALSE(engine()->mTablesAllocated);

    IOService* other = new IOService();
    EXPECT_EQ(nub()->Open(other), kIOReturnSuccess) << "the driver no longer holds the device";
    nub()->Close(other);
    other->release();
}

TEST_F(LifecycleTest, StopWhileStreamingQuietsTheCardBeforeMemorySpaceGoesOff)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    runUntilTransfer(2);
    card().clearAccesses();

    onDriverQueue([&] { driver()->Stop(nub()); });

    auto accesses = card().accesses();
    ASSERT_FALSE(accesses.empty());
    // Memory space is turned off only after the card is stopped. No access is refused, the device
    // is not marked gone, and advancing ten transfers leaves card().faults() empty.
    EXPECT_EQ(describe(accesses.back()), CW(0x4, 0x0)) << "memory space goes off last";
    for (const auto& a : accesses) {
        EXPECT_FALSE(a.refused) << describe(a);
    }
    EXPECT_FALSE(ivars()->mDeviceGone);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_FALSE(engine()->mTablesAllocated);

    clock().advanceTo(transferEnd(10));
    EXPECT_TRUE(card().faults().empty());
}

class PowerCycleWhileStreamingTest : public LifecycleTest {};

TEST_F(PowerCycleWhileStreamingTest, PowerDownStopsTheCardBeforeFreeingItsTables)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    const size_t mappingsIdle = sim::BusAddressTable::instance().mappingCount();
    ASSERT_EQ(startStreaming(a), kIOReturnSuccess);
    ASSERT_EQ(driver()->retainStreaming(b), kIOReturnSuccess);
    runUntilTransfer(3);

    // Power-down with two references stops the card, clears mRunning, frees the tables and returns
    // the mapping count to its idle value.
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_FALSE(ivars()->mRunning);
    EXPECT_FALSE(engine()->mTablesAllocated);
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappingsIdle)
        << "no ring, table or write-back mapping is left for the card";
    // The clients keep their references and learn of the stop.
    EXPECT_EQ(ivars()->mStreamingCount, 2u);
    for (IOUserClient* client : {a, b}) {
        EXPECT_EQ(recordOf(client)->streamingOn, 1);
        EXPECT_EQ(recordOf(client)->hardwareRestarted, 1);
        recordOf(client)->hardwareRestarted = 0;
    }
    clock().advanceTo(transferEnd(20));
    EXPECT_TRUE(card().faults().empty());
}

TEST_F(PowerCycleWhileStreamingTest, PowerOnRestartsStreamingForTheHeldReferences)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    recordOf(client)->hardwareRestarted = 0;

    // Restarts the fixture's transfer timing so that runUntilTransfer counts from the power-on
    // restart.
    mStreamStart = clock().now();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);
    EXPECT_TRUE(card().isStreaming());
    EXPECT_TRUE(ivars()->mRunning);
    EXPECT_EQ(engine()->mArmed, 1u);
    EXPECT_EQ(recordOf(client)->hardwareRestarted, 1);

    runUntilTransfer(4);
    // Four transfers after the restart leave the host-to-card completed index at 4.
    EXPECT_EQ(controlBlock()->h2cCompletedIndex, 4u);
    EXPECT_TRUE(card().faults().empty());

    // The status timer runs again for the attached client.
    card().clearAccesses();
    clock().advanceTo(clock().now() + 1'000'000'000ull);
    // A read of BAR0 0x608 within one second shows that the status timer was re-armed for the
    // attached client.
    EXPECT_FALSE(barAccesses([](const vcard::RegisterAccess& acc) { return acc.isRead(0, 0x608); }).empty());

    EXPECT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);
    EXPECT_FALSE(card().isStreaming());
}

// transfersBefore is how many transfers complete before power-down; waited is the tick delay
// power-down is expected to add.
struct InFlightCase {
    const char* name;
    uint64_t transfersBefore; // completed before the power-down
    uint64_t waited;          // ticks the power-down waits
};

class InFlightWaitTest : public LifecycleTest, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(InFlightWaitTest, PowerDownWaitsOnlyWithoutACompletionSinceArming)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    if (GetParam().transfersBefore) {
        runUntilTransfer(GetParam().transfersBefore);
    }
    const uint64_t before = clock().now();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    // Power-down waits 150,000 ticks only if no transfer has completed since arming; after one
    // completion it does not wait.
    EXPECT_EQ(clock().now() - before, GetParam().waited);
}

INSTANTIATE_TEST_SUITE_P(Completions, InFlightWaitTest,
                         ::testing::Values(InFlightCase{"noneYet", 0, 150'000}, InFlightCase{"oneDone", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
