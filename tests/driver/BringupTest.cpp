// Driver start on the virtual card: the register sequence of bring-up, the
// firmware-dependent layout, the model, the device UID and the registry
// properties.
#include <DriverKit/OSNumber.h>
#include <DriverKit/OSString.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "DriverFixture.h"
#include "RegisterSequence.h"

using namespace seq;

namespace {

// One card variant: its test name, whether it is the eight-channel model, its firmware version and
// its board id word.
struct StartCase {
    const char* name;
    bool eightChannels;
    uint32_t firmware;
    uint32_t boardIds;
};

// What start writes and reads on the card's BARs, in order, for a card with
// host-to-card 0 and card-to-host 0 whose calibration is ready at once.
std::vector<std::string> expectedStart(const StartCase& c)
{
    // From firmware 0x01000008 on, three register offsets move: the 0x01000007 case uses 0x080,
    // 0x100 and 0x078, and the 0x01000008 case uses 0x500, 0x700 and 0x404.
    const bool newLayout = c.firmware >= 0x1000008;
    const uint32_t controlA = newLayout ? 0x500 : 0x080;
    const uint32_t nvm = newLayout ? 0x700 : 0x100;
    const uint32_t interruptEnable = newLayout ? 0x404 : 0x078;

    std::vector<std::string> s = {R(0, 0x0), R(0, 0x0), R(0, 0xc)};
    // The first control write is 0 in the new layout and 0x1f1f in the old one.
    s.insert(s.end(), {W(0, controlA, newLayout ? 0 : 0x1f1f), W(0, controlA + 4, 0x1f1f), W(0, controlA + 8, 0)});
    s.insert(s.end(), {R(0, 0x200), R(0, 0x14), R(0, 0x18), W(0, 0x14, 0x1f0040), W(0, 0x18, 0x1f0040), R(0, 0x14),
                       R(0, 0x18)});
    // XDMA probe and binding: host-to-card 0 and card-to-host 0 are present.
    s.insert(s.end(), {R(1, 0x0), R(1, 0x0), W(1, 0x98, 0xffffffff), W(1, 0x94, 0xf83e1e), R(1, 0x100), R(1, 0x1000),
                       R(1, 0x1000), W(1, 0x1098, 0xffffffff), W(1, 0x1094, 0xf83e1e), R(1, 0x1100)});
    s.insert(s.end(), {W(0, nvm, 1), W(0, nvm, 0x10)});
    s.push_back(W(0, 0x300, 0x60000));
    // The eight-channel card gets no write to 0x304 in either step.
    if (!c.eightChannels) {
        s.push_back(W(0, 0x304, 0x60000));
    }
    s.push_back(W(0, 0x300, 0x20000));
    if (!c.eightChannels) {
        s.push_back(W(0, 0x304, 0x20000));
    }
    s.insert(s.end(), {R(0, nvm), W(0, 0x704, 0)});
    // Sixty-four consecutive reads of 0x708 follow the write of 0 to 0x704, once calibration
    // reports ready.
    repeat(s, R(0, 0x708), 64);
    // Only board ids that are 2 or more after a shift right by 4 get the ten 0x314 words: 0x21
    // gives 2 and gets them, while 0x11 gives 1 and does not.
    if ((c.boardIds >> 4) >= 2) {
        for (uint32_t word : {0x050909u, 0x030707u, 0x062020u, 0x070000u, 0x080000u, 0x090000u, 0x161010u,
                              0x170808u, 0x1e7070u, 0x050101u}) {
            s.push_back(W(0, 0x314, word));
        }
    }
    s.insert(s.end(), {R(0, 0x200), W(0, 0x200, 0x4)});
    s.insert(s.end(), {W(0, 0x30c, 0), W(0, 0x310, 0), W(0, 0x21c, 0), W(0, 0x22c, 0)});
    // Interrupts are enabled last, after the write of 0x4 to 0x200.
    s.insert(s.end(), {W(1, 0x2008, 0xffffffff), W(0, interruptEnable, 0xffffffff)});
    return s;
}

vcard::CardConfig configFor(const StartCase& c)
{
    // Starts from the model preset, then overrides only the firmware version and board ids.
    vcard::CardConfig config = c.eightChannels ? vcard::CardConfig::eightChannel() : vcard::CardConfig::sixteenChannel();
    config.firmwareVersion = c.firmware;
    config.boardIds = c.boardIds;
    return config;
}

class StartSequenceTest : public DriverFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartSequenceTest, BarAccessesFollowTheBringUpSteps)
{
    start(configFor(GetParam()));
    // The whole access list must match in order and in length.
    EXPECT_EQ(describe(barAccesses()), expectedStart(GetParam()));
}

TEST_P(StartSequenceTest, CommandRegisterGetsMemorySpaceAndBusMaster)
{
    start(configFor(GetParam()));
    auto config = describe(card().accesses([](const vcard::RegisterAccess& a) {
        // Only PCI configuration-space accesses at offset 0x4 are kept.
        return a.space == vcard::AccessSpace::Config && a.offset == 0x4;
    }));
    ASSERT_EQ(config.size(), 2u);
    EXPECT_EQ(config[0], CR(0x4));
    // The card's command register reads 0 at reset.
    EXPECT_EQ(config[1], CW(0x4, 0x6));
}

// The 0x01000008 and 0x01000007 cases sit on either side of the layout threshold, and revision1's
// board ids 0x11 fall below the threshold for the 0x314 words.
INSTANTIATE_TEST_SUITE_P(Cards, StartSequenceTest,
                         ::testing::Values(StartCase{"sixteen", false, 0x01000013, 0x21},
                                           StartCase{"eight", true, 0x01000013, 0x21},
                                           StartCase{"firmware1000008", false, 0x01000008, 0x21},
                                           StartCase{"firmware1000007", false, 0x01000007, 0x21},
                                           StartCase{"revision1", false, 0x01000013, 0x11}),
                         [](const auto& info) { return std::string(info.param.name); });

class BringupTest : public DriverFixture {
protected:
    // Looks a key up in a fresh copy of the properties and retains the value so it outlives the
    // dictionary; mKept holds it, nulls included, until TearDown releases it.
    OSObject* property(const char* key)
    {
        OSDictionary* properties = nullptr;
        EXPECT_EQ(driver()->CopyProperties(&properties), kIOReturnSuccess);
        OSObject* value = properties ? properties->getObject(key) : nullptr;
        if (value) {
            value->retain();
        }
        OSSafeReleaseNULL(properties);
        mKept.push_back(value);
        return value;
    }
    std::string stringProperty(const char* key)
    {
        auto* text = OSDynamicCast(OSString, property(key));
        // A missing property, or one that is not a string, reads as <missing>, so a failed
        // comparison prints a readable value.
        return text ? text->getCStringNoCopy() : std::string("<missing>");
    }
    // {value, bits}; bits 0 when missing.
    std::pair<uint64_t, size_t> numberProperty(const char* key)
    {
        auto* number = OSDynamicCast(OSNumber, property(key));
        return number ? std::make_pair(number->unsigned64BitValue(), number->numberOfBits())
                      : std::make_pair(uint64_t(0), size_t(0));
    }
    // Releases every value kept by property() before the base fixture tears the driver down.
    void TearDown() override
    {
        for (OSObject* o : mKept) {
            OSSafeReleaseNULL(o);
        }
        DriverFixture::TearDown();
    }
    std::vector<OSObject*> mKept;
};

TEST_F(BringupTest, PublishesTheUnitAndRegistersTheService)
{
    start();
    // Exactly one service is registered under the driver's name, and it is this driver.
    auto services = runtime().registeredServices(kVQXDriverServiceName);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0], driver());

    EXPECT_EQ(stringProperty(kVQXPropertyDeviceUID), "VQX-16");
    // Numbers are checked with their width too: the channel counts are 16 bits, board ids 32, and
    // the rate and interface version 64.
    EXPECT_EQ(numberProperty(kVQXPropertyMaxChannels), std::make_pair(uint64_t(16), size_t(16)));
    EXPECT_EQ(numberProperty(kVQXPropertyChannelsAvailable), std::make_pair(uint64_t(16), size_t(16)));
    EXPECT_EQ(numberProperty(kVQXPropertyBoardIds), std::make_pair(uint64_t(0x21), size_t(32)));
    EXPECT_EQ(numberProperty(kVQXPropertySampleRate), std::make_pair(uint64_t(44100), size_t(64)));
    EXPECT_EQ(numberProperty(kVQXPropertyUCIVersion), std::make_pair(uint64_t(0x02000000), size_t(64)));
}

TEST_F(BringupTest, ModelDataAndCalibrationAreLoaded)
{
    start(vcard::CardConfig::eightChannel());
    // The eight-channel preset yields 8 channels, revision 2, low board id 1, and each calibration
    // word exactly as the card holds it.
    EXPECT_EQ(ivars()->mModifiedDeviceID, 0xA008);
    EXPECT_EQ(ivars()->mChannelsAvailable, 8);
    EXPECT_EQ(ivars()->mBoardRevision, 2u);
    EXPECT_EQ(ivars()->mBoardIdLow, 1u);
    EXPECT_EQ(ivars()->mFirmwareVersion, 0x01000013u);
    const auto calibration = card().config().calibration;
    for (size_t i = 0; i < calibration.size(); ++i) {
        EXPECT_EQ(ivars()->mCalibration[i], calibration[i]) << "word " << i;
    }
    EXPECT_EQ(card().codecLog().size(), 10u);
}

TEST_F(BringupTest, CalibrationNeverReadyWaitsFourTimesAndKeepsTheWords)
{
    prepare();
    // Readiness is forced off before the driver starts, so bring-up has to poll.
    card().setCalibrationNeverReady(true);
    startDriver();

    auto polls = barAccesses([](const vcard::RegisterAccess& a) { return a.isRead(0, 0x700); });
    // Five polls make four waits of 50,000 ticks, one between each pair of reads.
    ASSERT_EQ(polls.size(), 5u);
    for (size_t i = 1; i < polls.size(); ++i) {
        EXPECT_EQ(polls[i].ticks - polls[i - 1].ticks, 50'000u) << "poll " << i;
    }
    // Without readiness, the 0x704 write and the reads that follow it are skipped, so every
    // calibration word stays 0.
    EXPECT_TRUE(barAccesses([](const vcard::RegisterAccess& a) { return a.offset == 0x704 && a.bar == 0; }).empty());
    for (uint32_t word : ivars()->mCalibration) {
        EXPECT_EQ(word, 0u);
    }
    // Bring-up goes on: the codec-enable bit is still set.
    EXPECT_EQ(card().valuesWritten(0, 0x200), std::vector<uint32_t>{0x4});
}

// The extension's Info.plist with its PCI match widened to every device of
// the vendor, so that a card whose id names no model still gets the driver.
std::string infoPlistMatchingEveryDevice()
{
    std::ifstream file(VQX_DRIVER_INFO_PLIST);
    std::stringstream text;
    text << file.rdbuf();
    // Group 1 captures the key and the opening string tag, and the tag's text up to the next < is
    // what gets replaced.
    const std::regex match("(<key>IOPCIMatch</key>\\s*<string>)[^<]*");
    // "$01": the first group, in two digits as a digit follows.
    return std::regex_replace(text.str(), match, "$01" "0x00001E5A&amp;0x0000FFFF");
}

TEST_F(BringupTest, AnUnknownDeviceIdIsNeitherModel)
{
    vcard::CardConfig config;
    config.deviceId = 0xA310; // masked: 0xA010
    prepare(config);
    // The widened match is loaded so that a card whose id names no model still starts.
    ASSERT_EQ(runtime().loadInfoPlistData(infoPlistMatchingEveryDevice()), kIOReturnSuccess);
    startDriver();
    EXPECT_EQ(ivars()->mModifiedDeviceID, 0xA010);

    // No channels are counted for it: not the 8 of the smaller model.
    EXPECT_EQ(ivars()->mChannelsAvailable, 0);
    EXPECT_EQ(numberProperty(kVQXPropertyChannelsAvailable), std::make_pair(uint64_t(0), size_t(16)));
    EXPECT_EQ(numberProperty(kVQXPropertyMaxChannels), std::make_pair(uint64_t(0), size_t(16)));
    EXPECT_EQ(stringProperty(kVQXPropertyDeviceUID), "VQX-0");
    IOUserClient* client = openClient(kUserClientType_Audio);
    ASSERT_NE(client, nullptr);
    // With zero channels available, even one channel cannot be granted.
    EXPECT_NE(driver()->requestNumChannels(client, 1, 0), kIOReturnSuccess);

    // The engine group describes the larger frame, as for every id but the 8-channel model's...
    EXPECT_EQ(controlBlock()->maxChannels, 16u);
    // ...and bring-up leaves the second circuit register, which only the 16-channel model has, alone.
    EXPECT_TRUE(barAccesses([](const vcard::RegisterAccess& a) { return a.bar == 0 && a.offset == 0x304; }).empty());
}

struct UidCase {
    const char* name;
    bool eightChannels;
    std::vector<uint8_t> guid;
    std::vector<uint8_t> model;
    const char* uid;
};

class DeviceUidTest : public BringupTest, public ::testing::WithParamInterface<UidCase> {};

TEST_P(DeviceUidTest, FollowsTheTunnelEndpoint)
{
    const UidCase& c = GetParam();
    vcard::CardConfig config = c.eightChannels ? vcard::CardConfig::eightChannel() : vcard::CardConfig::sixteenChannel();
    config.tunnelGuid = c.guid;
    config.tunnelModel = c.model;
    start(config);
    EXPECT_EQ(stringProperty(kVQXPropertyDeviceUID), c.uid);
}

// The ERROR identifiers show these eight bytes read as one little-endian 64-bit number,
// 90abcdef12345678.
const std::vector<uint8_t> kGuid = {0x78, 0x56, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x90};
// Model ids carry bits outside 0xF0FF, as the card's device ids do.
const std::vector<uint8_t> kModel16 = {0x16, 0xa3, 0x00, 0x00};
const std::vector<uint8_t> kModel8 = {0x08, 0xa3, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Tunnels, DeviceUidTest,
    ::testing::Values(UidCase{"direct16", false, {}, {}, "VQX-16"}, UidCase{"direct8", true, {}, {}, "VQX-8"},
                      UidCase{"tunnel16", false, kGuid, kModel16, "VQX16-1234567"},
                      UidCase{"tunnel8", true, kGuid, kModel8, "VQX8-1234567"},
                      UidCase{"shortSerialIsPadded", false, {0x30, 0x12, 0, 0, 0, 0, 0, 0}, kModel16, "VQX16-0123"},
                      UidCase{"otherModel", false, kGuid, kModel8, "ERROR (VQX-16) 90abcdef12345678"},
                      UidCase{"noModel", true, kGuid, {}, "ERROR (VQX-8) 90abcdef12345678"},
                      UidCase{"shortModel", false, kGuid, {0x16, 0xa3}, "ERROR (VQX-16) 90abcdef12345678"},
                      // A GUID too short to hold its first word is not used.
                      UidCase{"shortGuid", false, {0x78, 0x56, 0x34}, kModel16, "VQX-16"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
