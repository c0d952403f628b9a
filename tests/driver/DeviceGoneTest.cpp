// A card that stops answering: marked gone for good, left alone from then on.
#include <DriverKit/OSString.h>

#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

class DeviceGoneTest : public StreamingFixture {};

TEST_F(DeviceGoneTest, MidLifeTheFirstAllOnesReadMarksItAndNothingFollows)
{
    start();
    IOUserClient* client = openAudio();
    card().remove();

    uint32_t value = 0;
    EXPECT_EQ(driver()->testRead(0, 0x0, &value), kIOReturnSuccess);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    ASSERT_TRUE(ivars()->mDeviceGone);
    card().clearAccesses();

    uint64_t options = 0;
    IOMemoryDescriptor* memory = nullptr;
    EXPECT_EQ(driver()->setSampleRate(48000), kIOReturnNoResources);
    EXPECT_EQ(driver()->retainStreaming(client), kIOReturnNoResources);
    EXPECT_EQ(driver()->releaseStreaming(client), kIOReturnNoResources);
    EXPECT_EQ(driver()->requestNumChannels(client, 2, 0), kIOReturnNoResources);
    EXPECT_EQ(driver()->releaseChannels(client), kIOReturnNoResources);
    EXPECT_EQ(driver()->clientSelectCircuit(client, 1), kIOReturnNoResources);
    EXPECT_EQ(driver()->getSharedMemory(client, kMemoryType_ControlBlock, &options, &memory), kIOReturnNoResources);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(driver()->testWrite(0, 0x300, 0x20001), kIOReturnSuccess);
    EXPECT_EQ(driver()->testRead(0, 0x0, &value), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mSampleRate, 44100u);
    EXPECT_EQ(ivars()->mStreamingCount, 0u);

    // The interrupt handler and the status timer touch nothing either.
    onDriverQueue([&] { driver()->InterruptOccurred_Impl(nullptr, 1, clock().now()); });
    clock().advanceTo(clock().now() + 2'000'000'000ull);
    EXPECT_EQ(controlBlock()->temperature0, 0u);

    // Nor does the stop: no register, no command-register write.
    ASSERT_EQ(runtime().terminateService(driver()), kIOReturnSuccess);
    EXPECT_TRUE(card().accesses().empty()) << describe(card().accesses()).front();
}

TEST_F(DeviceGoneTest, BringUpOnACardThatNoLongerAnswers)
{
    start();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    card().remove();
    card().clearAccesses();
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);

    EXPECT_TRUE(ivars()->mDeviceGone);
    // The firmware read finds the card gone; only the engine group's own,
    // unguarded probe of the XDMA channels still goes out.
    EXPECT_EQ(describe(barAccesses()),
              (std::vector<std::string>{R(0, 0x0), R(1, 0x0), R(1, 0x100), R(1, 0x1000), R(1, 0x1100)}));
    // The vendor id reads 0xFFFF, so the device id is not read.
    EXPECT_EQ(describe(card().accesses([](const vcard::RegisterAccess& a) {
                  return a.space == vcard::AccessSpace::Config;
              })),
              std::vector<std::string>{CR(0x0)});

    // The unit is still described and the engine group still initialised.
    OSDictionary* properties = nullptr;
    ASSERT_EQ(driver()->CopyProperties(&properties), kIOReturnSuccess);
    auto* uid = OSDynamicCast(OSString, properties->getObject(kVQXPropertyDeviceUID));
    ASSERT_NE(uid, nullptr);
    EXPECT_STREQ(uid->getCStringNoCopy(), "VQX-16");
    properties->release();
    EXPECT_EQ(controlBlock()->maxChannels, 16u);
    EXPECT_TRUE(engine()->mTablesAllocated);
}

TEST_F(DeviceGoneTest, StreamingStopsWhenTheCardVanishesMidStream)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    runUntilTransfer(2);
    card().remove();
    // The next status tick reads all ones.
    clock().advanceTo(clock().now() + 1'000'000'000ull);
    EXPECT_TRUE(ivars()->mDeviceGone);
    card().clearAccesses();
    EXPECT_EQ(driver()->releaseStreaming(client), kIOReturnNoResources);
    EXPECT_TRUE(card().accesses().empty());
}

} // namespace
