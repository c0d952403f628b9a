// Register test access (selectors 13 and 14) of both user clients: the
// pseudo-offsets, the bounds on BAR and offset, and the device-gone rule.
#include "ClientTestSupport.h"

namespace {

// Both halves of this preset are non-zero, so the tests can tell which half of the output a read
// replaced.
constexpr uint64_t kPreset = 0xDEADBEEF'CAFEF00Dull;

// Every test runs once for the audio client and once for the update client.
class ClientTestAccess : public ClientFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    IOUserClient* openOfParamType() { return GetParam() == kUserClientType_Audio ? openAudio() : openUpdate(); }

    // Selector 14 with scalar output 0 preset, as a client's buffer may hold.
    kern_return_t testRead(IOUserClient* client, std::vector<uint64_t> in, uint64_t* out)
    {
        IOUserClientMethodArguments arguments{};
        arguments.scalarInput = in.data();
        arguments.scalarInputCount = static_cast<uint32_t>(in.size());
        arguments.scalarOutput = out;
        arguments.scalarOutputCount = out ? 1 : 0;
        return callRaw(client, method_TestRead, arguments);
    }
};

TEST_P(ClientTestAccess, ReadsTheFirmwareWordIntoTheLowHalfOfTheOutput)
{
    start();
    IOUserClient* client = openOfParamType();
    uint64_t out = kPreset;
    ASSERT_EQ(testRead(client, {0, 0}, &out), kIOReturnSuccess);
    // Only the low 32 bits are replaced by the firmware word; the high half of the preset
    // survives.
    EXPECT_EQ(out, (kPreset & 0xFFFFFFFF00000000ull) | card().config().firmwareVersion);

    std::vector<uint64_t> scalars;
    ASSERT_EQ(call(client, method_TestRead, {0, 0}, 1, &scalars), kIOReturnSuccess);
    ASSERT_EQ(scalars.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(scalars[0]), card().config().firmwareVersion);
}

TEST_P(ClientTestAccess, ForcedResetPseudoOffsetStoresTheRequestWithoutTouchingTheCard)
{
    start();
    IOUserClient* client = openOfParamType();
    card().clearAccesses();
    // This pseudo-offset only stores the value in mForcedResetRequest and makes no BAR access.
    ASSERT_EQ(call(client, method_TestWrite, {0, kTestWriteForcedResetOffset, 1}), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mForcedResetRequest, 1u);
    ASSERT_EQ(call(client, method_TestWrite, {0, kTestWriteForcedResetOffset, 0}), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mForcedResetRequest, 0u) << "0 withdraws a pending request";
    EXPECT_TRUE(barAccesses().empty());

    card().remove();
    uint64_t out = 0;
    // With the card removed, this read returns all ones and marks the device gone.
    ASSERT_EQ(testRead(client, {0, 0}, &out), kIOReturnSuccess);
    ASSERT_TRUE(ivars()->mDeviceGone);
    ASSERT_EQ(call(client, method_TestWrite, {0, kTestWriteForcedResetOffset, 1}), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mForcedResetRequest, 1u) << "stored even when the device is gone";
}

struct WriteCase {
    uint64_t bar, offset;
    IOReturn result;
    bool reachesCard;
};

TEST_P(ClientTestAccess, TestWriteReachesOnlyWholeRegistersOfBar0)
{
    const WriteCase cases[] = {
        {0, kRegCalibrationPointer, kIOReturnSuccess, true},
        {0, 0xFFFC, kIOReturnSuccess, true},               // the last register of the BAR
        {0x100, kRegCalibrationPointer, kIOReturnSuccess, true}, // the BAR is the low 8 bits
        {1, kXdmaUserIrqEnableW1S, kIOReturnSuccess, false}, // only BAR0 is writable this way
        {7, 0x10, kIOReturnSuccess, false},
        {0, 0x10000, kIOReturnBadArgument, false},         // past the 64 KiB BAR
        {0, 0xFFFFFFFC, kIOReturnBadArgument, false},
        {0, 0x706, kIOReturnBadArgument, false},           // not a whole register
        {0, 0xFFFD, kIOReturnBadArgument, false},
    };
    start();
    IOUserClient* client = openOfParamType();
    for (const auto& c : cases) {
        card().clearAccesses();
        EXPECT_EQ(call(client, method_TestWrite, {c.bar, c.offset, 0x1234}), c.result) << std::hex << c.bar << " " << c.offset;
        const auto writes = barAccesses([](const vcard::RegisterAccess& a) { return a.write; });
        if (c.reachesCard) {
            ASSERT_EQ(writes.size(), 1u) << std::hex << c.offset;
            EXPECT_EQ(writes[0].bar, 0u);
            // The driver writes at the offset's low 32 bits.
            EXPECT_EQ(writes[0].offset, c.offset & 0xFFFFFFFF);
            EXPECT_EQ(writes[0].value, 0x1234u);
        } else {
            EXPECT_TRUE(barAccesses().empty()) << std::hex << c.bar << " " << c.offset;
        }
    }
    // Fewer than three scalars: nothing, and success.
    card().clearAccesses();
    // Calls with fewer than three scalars succeed but do nothing.
    EXPECT_EQ(call(client, method_TestWrite, {0, kRegCalibrationPointer}), kIOReturnSuccess);
    EXPECT_EQ(call(client, method_TestWrite, {}), kIOReturnSuccess);
    EXPECT_TRUE(barAccesses().empty());
}

struct ReadCase {
    uint64_t bar, offset;
    IOReturn result;
    bool reachesCard;
};

TEST_P(ClientTestAccess, TestReadReachesOnlyWholeRegistersInsideTheCardsBars)
{
    const ReadCase cases[] = {
        {0, kRegBoardIds, kIOReturnSuccess, true},
        {1, kXdmaH2C0, kIOReturnSuccess, true},
        {1, kTestReadCheckDescriptorsOffset, kIOReturnSuccess, true}, // a real read on BAR1
        {1, 0xFFFC, kIOReturnSuccess, true},
        {2, 0, kIOReturnBadArgument, false},                          // the card has two BARs
        {0xFF, 0, kIOReturnBadArgument, false},
        {0, 0x10000, kIOReturnBadArgument, false},
        {1, 0x2002, kIOReturnBadArgument, false},
    };
    start();
    IOUserClient* client = openOfParamType();
    for (const auto& c : cases) {
        card().clearAccesses();
        uint64_t out = kPreset;
        EXPECT_EQ(testRead(client, {c.bar, c.offset}, &out), c.result) << std::hex << c.bar << " " << c.offset;
        const auto accesses = barAccesses();
        if (c.reachesCard) {
            ASSERT_EQ(accesses.size(), 1u);
            EXPECT_TRUE(accesses[0].isRead(static_cast<uint8_t>(c.bar), c.offset));
            // A read that reaches the card replaces only the low half of the output.
            EXPECT_EQ(out, (kPreset & 0xFFFFFFFF00000000ull) | accesses[0].value);
        } else {
            EXPECT_TRUE(accesses.empty()) << std::hex << c.bar << " " << c.offset;
            // A refused read leaves the output untouched.
            EXPECT_EQ(out, kPreset);
        }
    }
    // The descriptor check of BAR0 0xFFF0, too few scalars, or no output: no read and the output as it was.
    card().clearAccesses();
    uint64_t out = kPreset;
    // On BAR0 this pseudo-offset performs no read at all, unlike the BAR1 case above.
    EXPECT_EQ(testRead(client, {0, kTestReadCheckDescriptorsOffset}, &out), kIOReturnSuccess);
    EXPECT_EQ(testRead(client, {0}, &out), kIOReturnSuccess);
    EXPECT_EQ(testRead(client, {0, 0}, nullptr), kIOReturnSuccess);
    EXPECT_EQ(out, kPreset);
    EXPECT_TRUE(barAccesses().empty());
}

TEST_P(ClientTestAccess, AnAllOnesReadMarksTheDeviceGoneAndLaterReadsLeaveTheOutput)
{
    start();
    IOUserClient* client = openOfParamType();
    card().remove();
    uint64_t out = 0;
    ASSERT_EQ(testRead(client, {0, 0}, &out), kIOReturnSuccess);
    // The all-ones value still reaches the output on this first read.
    EXPECT_EQ(static_cast<uint32_t>(out), 0xFFFFFFFFu);
    EXPECT_TRUE(ivars()->mDeviceGone);

    card().clearAccesses();
    out = kPreset;
    EXPECT_EQ(testRead(client, {0, 0}, &out), kIOReturnSuccess);
    // From now on reads skip the card, and the preset survives in full.
    EXPECT_EQ(out, kPreset);
    EXPECT_EQ(call(client, method_TestWrite, {0, kRegCalibrationPointer, 1}), kIOReturnSuccess);
    EXPECT_TRUE(barAccesses().empty());

    // From now on the driver's queued operations refuse.
    EXPECT_EQ(driver()->requestNumChannels(client, 1, 0), kIOReturnNoResources);
    EXPECT_EQ(driver()->clientSelectCircuit(client, 1), kIOReturnNoResources);
    EXPECT_EQ(driver()->attachUserClient(client), kIOReturnNoResources);
    EXPECT_EQ(driver()->eraseNVM(client), kIOReturnNoResources);
}

INSTANTIATE_TEST_SUITE_P(BothClients, ClientTestAccess,
                         ::testing::Values(uint32_t(kUserClientType_Audio), uint32_t(kUserClientType_Update)),
                         [](const auto& info) { return info.param == kUserClientType_Audio ? "Audio" : "Update"; });

} // namespace
