// The status application's record of one unit: the texts it derives, what a
// record owns and gives back, and how it behaves against a running machine,
// a unit that has gone and a machine that has gone.
//
// Tests against a machine run in a process of their own. The I/O Kit
// stand-in links a process to the first machine it reaches and loses that
// link for good when the machine ends, so tests sharing one process could
// neither each have a fresh machine nor stop one. gtest's death-test
// machinery in its "threadsafe" style starts a new process of this program
// that runs just the one test; there the test starts its private machine,
// points the stand-in at it before the first I/O Kit call and ends with its
// verdict as the exit status. The rest of this program never talks to a
// machine through these tests.
#include "MachineHarness.h"
#include "OwnProcessScenario.h"
#include "UnitConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

using namespace machinetest;

namespace {

// The fields that describe a record, to compare a record before and after.
struct Snapshot {
    io_service_t service;
    io_connect_t connection;
    bool isOpen;
    std::string deviceUID, fwText, rateText;
    uint32_t firmwareWord;
    double rateKHz;
    int32_t maxChannels;
    mach_vm_address_t controlBlockAddress;
    mach_vm_size_t controlBlockSize;
    mach_vm_address_t clientRecordAddress;
    mach_vm_size_t clientRecordSize;

    explicit Snapshot(const UnitConnection& u)
        : service(u.service), connection(u.connection), isOpen(u.isOpen), deviceUID(u.deviceUID), fwText(u.fwText),
          rateText(u.rateText), firmwareWord(u.firmwareWord), rateKHz(u.rateKHz), maxChannels(u.maxChannels),
          controlBlockAddress(u.controlBlockAddress), controlBlockSize(u.controlBlockSize),
          clientRecordAddress(u.clientRecordAddress), clientRecordSize(u.clientRecordSize)
    {
    }
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << "{service " << s.service << ", connection " << s.connection << ", open " << s.isOpen << ", uid \""
        << s.deviceUID << "\", fw \"" << s.fwText << "\", word " << s.firmwareWord << ", max " << s.maxChannels
        << ", cb " << s.controlBlockAddress << "/" << s.controlBlockSize << ", cr " << s.clientRecordAddress << "/"
        << s.clientRecordSize << "}";
}

// A record that owns nothing: not open, no handles, no mappings.
void expectOwnsNothing(const UnitConnection& u)
{
    EXPECT_FALSE(u.isOpen);
    EXPECT_EQ(u.service, 0u);
    EXPECT_EQ(u.connection, 0u);
    EXPECT_EQ(u.controlBlockAddress, 0u);
    EXPECT_EQ(u.clientRecordAddress, 0u);
    EXPECT_EQ(u.controlBlock(), nullptr);
    EXPECT_EQ(u.clientRecord(), nullptr);
}

// ---- Against a machine, each test in its own process

using owntest::runInOwnProcess;

class UnitConnectionOnMachine : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Starts the test's machine and points this process's I/O Kit at it; call
// before any I/O Kit call.
std::unique_ptr<TestMachine> startMachine(std::vector<std::string> cards)
{
    auto machine = std::make_unique<TestMachine>(MachineSetup(std::move(cards)));
    ::setenv("VQX_MACHINE_SOCKET", machine->socketPath().c_str(), 1);
    return machine;
}

// The registered unit services, each with one reference held by the caller,
// once there are `count` of them.
std::vector<io_service_t> waitForUnits(size_t count)
{
    std::vector<io_service_t> units;
    waitUntil([&] {
        for (io_service_t s : units)
            IOObjectRelease(s);
        units.clear();
        io_iterator_t iterator = 0;
        if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &iterator)
            != kIOReturnSuccess)
            return false;
        while (io_service_t s = IOIteratorNext(iterator))
            units.push_back(s);
        IOObjectRelease(iterator);
        return units.size() == count;
    });
    return units;
}

// True when the caller's reference was the process's last one to `service`:
// releasing it succeeds and the name is gone afterwards. Whatever a record
// took, it gave back exactly.
bool releaseLastReference(io_service_t service)
{
    return IOObjectRelease(service) == kIOReturnSuccess && IOObjectRelease(service) == kIOReturnBadArgument;
}

// The machine's count of open user-client connections, -1 when unknown.
int connections(TestMachine& machine)
{
    const std::string text = machine.control("list").text;
    const size_t at = text.find("connections: ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 13);
}

} // namespace

TEST_F(UnitConnectionOnMachine, OpensEachModelWithItsTextsAndBothRecordsMapped)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "16", "8" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(2);
        ASSERT_EQ(units.size(), 2u);
        {
            std::list<UnitConnection> records;
            std::map<std::string, int32_t> channelsByUID;
            for (io_service_t s : units) {
                UnitConnection& u = records.emplace_back();
                u.open(s);
                EXPECT_TRUE(u.isOpen);
                EXPECT_EQ(u.service, s);
                EXPECT_NE(u.connection, 0u);
                EXPECT_EQ(u.firmwareWord, 0x01000013u);
                EXPECT_STREQ(u.fwText, "FW version: 1.0.0 (build: 19)");
                EXPECT_GE(u.controlBlockSize, sizeof(ControlBlock));
                EXPECT_GE(u.clientRecordSize, sizeof(ClientRecord));
                const ControlBlock* block = u.controlBlock();
                const ClientRecord* record = u.clientRecord();
                ASSERT_NE(block, nullptr);
                ASSERT_NE(record, nullptr);
                // The unit's own view of itself, through the mapping.
                EXPECT_EQ(static_cast<int32_t>(block->maxChannels), u.maxChannels);
                EXPECT_EQ(block->freeChannels, block->maxChannels);
                EXPECT_EQ(record->interfaceVersion, kUCIVersion);
                EXPECT_EQ(record->resetCount, 0u);
                channelsByUID[u.deviceUID] = u.maxChannels;
            }
            EXPECT_EQ(channelsByUID, (std::map<std::string, int32_t> { { "VQX-16", 16 }, { "VQX-8", 8 } }));
            EXPECT_EQ(connections(*machine), 2);
        }
        // Destroying the records closed them.
        EXPECT_EQ(connections(*machine), 0);
        for (io_service_t s : units)
            EXPECT_TRUE(releaseLastReference(s));
    });
}

TEST_F(UnitConnectionOnMachine, CloseGivesBackConnectionMappingsAndReferenceOnceAndKeepsTheValues)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "16" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        const io_service_t service = units[0];

        UnitConnection u;
        u.open(service);
        ASSERT_TRUE(u.isOpen);
        ASSERT_NE(u.clientRecord(), nullptr);
        ASSERT_EQ(connections(*machine), 1);
        const Snapshot open(u);

        u.close();
        expectOwnsNothing(u);
        EXPECT_EQ(connections(*machine), 0);
        // Sizes, texts, firmware and channels stay.
        EXPECT_EQ(u.controlBlockSize, open.controlBlockSize);
        EXPECT_EQ(u.clientRecordSize, open.clientRecordSize);
        EXPECT_EQ(u.deviceUID, open.deviceUID);
        EXPECT_EQ(u.fwText, open.fwText);
        EXPECT_EQ(u.firmwareWord, open.firmwareWord);
        EXPECT_EQ(u.maxChannels, open.maxChannels);

        const Snapshot closed(u);
        u.close();
        EXPECT_EQ(Snapshot(u), closed);

        // The unit serves the record again.
        u.open(service);
        EXPECT_TRUE(u.isOpen);
        EXPECT_NE(u.clientRecord(), nullptr);
        EXPECT_EQ(connections(*machine), 1);
        u.close();
        EXPECT_EQ(connections(*machine), 0);
        EXPECT_TRUE(releaseLastReference(service));
    });
}

TEST_F(UnitConnectionOnMachine, ResetTimingRestartsStreamingWithoutCountingAResetAndKeepsTheRecordOpen)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "16" });
        ASSERT_TRUE(machine->running());
        auto streamer = machine->start("streaming_client", { "-H", "-n", "4" });
        ASSERT_TRUE(streamer->waitForLine("streaming granted=4")) << streamer->output();
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);

        UnitConnection u;
        u.open(units[0]);
        const volatile ClientRecord* record = u.clientRecord();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(uint8_t { record->hardwareRestarted }, 0);
        const Snapshot before(u);

        u.resetTiming();
        EXPECT_EQ(Snapshot(u), before);
        // The next once-a-second status check restarts streaming and marks
        // every client's record, without counting it as a timing error.
        EXPECT_TRUE(waitUntil([&] { return record->hardwareRestarted == 1; }, 5s));
        EXPECT_EQ(uint32_t { record->resetCount }, 0u);
        EXPECT_TRUE(machine->streaming(0));
        EXPECT_EQ(connections(*machine), 2);
        u.close();
        EXPECT_TRUE(releaseLastReference(units[0]));
    });
}

TEST_F(UnitConnectionOnMachine, UnitUnpluggedBeforeTheOpenLeavesARecordThatOwnsNothing)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "8" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        const io_service_t service = units[0];

        // As when the arrival notification is handled after the removal.
        ASSERT_EQ(machine->control("unplug", { "0" }).status, 0u);
        ASSERT_TRUE(waitUntil([&] { return machine->control("list").text.find("service ") == std::string::npos; }));

        UnitConnection u;
        u.open(service);
        expectOwnsNothing(u);
        EXPECT_STREQ(u.fwText, "");
        EXPECT_EQ(u.firmwareWord, 0u);
        // Nothing could be read: the record counts the 16 channels it started with.
        EXPECT_EQ(u.maxChannels, 16);

        u.resetTiming();
        expectOwnsNothing(u);
        EXPECT_EQ(connections(*machine), 0);
        // The open gave its reference back at once.
        EXPECT_TRUE(releaseLastReference(service));
    });
}

namespace {

// Registry keys that the reader below strikes from what the unit publishes.
std::vector<const char*> gStruckKeys;

kern_return_t propertiesWithoutStruckKeys(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                          CFAllocatorRef allocator, IOOptionBits options)
{
    const kern_return_t result = IORegistryEntryCreateCFProperties(entry, properties, allocator, options);
    if (result == kIOReturnSuccess && *properties != nullptr)
        for (const char* key : gStruckKeys) {
            CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingASCII);
            CFDictionaryRemoveValue(*properties, name);
            CFRelease(name);
        }
    return result;
}

// The machine whose unit the reader below unplugs once it has read the
// unit's properties: the unit goes in the middle of the open.
TestMachine* gUnplugDuringOpen = nullptr;

kern_return_t propertiesThenUnplug(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                   CFAllocatorRef allocator, IOOptionBits options)
{
    const kern_return_t result = IORegistryEntryCreateCFProperties(entry, properties, allocator, options);
    gUnplugDuringOpen->control("unplug", { "0" });
    waitUntil([] { return gUnplugDuringOpen->control("list").text.find("service ") == std::string::npos; });
    return result;
}

} // namespace

// The unit is removed after the connection was opened and its properties
// read: nothing can be mapped and the firmware read fails.
TEST_F(UnitConnectionOnMachine, AUnitThatGoesDuringTheOpenShowsNoDevice)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "8" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        gUnplugDuringOpen = machine.get();
        UnitConnection::readProperties = propertiesThenUnplug;

        UnitConnection u;
        u.firmwareWord = 0x01000013u; // as an earlier open left it
        u.open(units[0]);
        UnitConnection::readProperties = IORegistryEntryCreateCFProperties;
        EXPECT_TRUE(u.isOpen);
        EXPECT_STREQ(u.deviceUID, "VQX-8");
        EXPECT_EQ(u.maxChannels, 8);
        EXPECT_EQ(u.controlBlockAddress, 0u);
        EXPECT_EQ(u.clientRecordAddress, 0u);
        EXPECT_STREQ(u.fwText, "FW version: <no device>");
        EXPECT_EQ(u.firmwareWord, 0x01000013u) << "a failed read leaves the word";
        u.close();
        expectOwnsNothing(u);
        EXPECT_TRUE(releaseLastReference(units[0]));
    });
}

// An 8-channel unit whose registry entry lacks "device UID" or "max
// channels": without a device UID nothing is mapped and "max channels" is
// not read, but the open and the firmware read go on; without "max
// channels" the record keeps its 16.
TEST_F(UnitConnectionOnMachine, MissingRegistryPropertiesLimitWhatTheOpenTakes)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "8" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        UnitConnection::readProperties = propertiesWithoutStruckKeys;

        struct Case {
            const char* name;
            std::vector<const char*> struck;
            const char* deviceUID;
            int32_t maxChannels;
            bool mapped;
        };
        const Case cases[] = {
            { "both present", {}, "VQX-8", 8, true },
            { "no device UID", { kVQXPropertyDeviceUID }, "", 16, false },
            { "no max channels", { kVQXPropertyMaxChannels }, "VQX-8", 16, true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            gStruckKeys = c.struck;
            UnitConnection u;
            u.open(units[0]);
            EXPECT_TRUE(u.isOpen);
            EXPECT_STREQ(u.deviceUID, c.deviceUID);
            EXPECT_EQ(u.maxChannels, c.maxChannels);
            EXPECT_EQ(u.controlBlockAddress != 0, c.mapped);
            EXPECT_EQ(u.clientRecordAddress != 0, c.mapped);
            EXPECT_EQ(u.clientRecord() != nullptr, c.mapped);
            EXPECT_STREQ(u.fwText, "FW version: 1.0.0 (build: 19)");
            EXPECT_EQ(connections(*machine), 1);
            u.close();
            EXPECT_EQ(connections(*machine), 0);
        }
        UnitConnection::readProperties = IORegistryEntryCreateCFProperties;
        // Each record gave back exactly the reference it took.
        EXPECT_TRUE(releaseLastReference(units[0]));
    });
}

TEST_F(UnitConnectionOnMachine, EveryOperationAfterTheMachineHasGoneEndsWithNothingOwned)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "16" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        const io_service_t service = units[0];
        UnitConnection u;
        u.open(service);
        ASSERT_TRUE(u.isOpen);
        const Snapshot open(u);

        machine->stop();
        // Lookups now answer kIOReturnNotResponding (no machine serves the socket).
        io_iterator_t iterator = 0;
        ASSERT_TRUE(waitUntil([&] {
            return IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName),
                                                &iterator)
                == kIOReturnNotResponding;
        }));

        u.resetTiming();
        EXPECT_EQ(Snapshot(u), open);
        u.close();
        expectOwnsNothing(u);

        UnitConnection again;
        again.open(service);
        expectOwnsNothing(again);
        EXPECT_STREQ(again.fwText, "");
        again.resetTiming();
        expectOwnsNothing(again);
        EXPECT_TRUE(releaseLastReference(service));
    });
}

TEST_F(UnitConnectionOnMachine, RecordsMoveTheirConnectionAndCopiesOwnNothing)
{
    runInOwnProcess([] {
        auto machine = startMachine({ "16" });
        ASSERT_TRUE(machine->running());
        auto units = waitForUnits(1);
        ASSERT_EQ(units.size(), 1u);
        const io_service_t service = units[0];
        {
            std::list<UnitConnection> records;
            records.push_back(UnitConnection()); // copied while new
            UnitConnection& first = records.back();
            first.open(service);
            ASSERT_NE(first.controlBlock(), nullptr);
            ASSERT_EQ(connections(*machine), 1);

            {
                const UnitConnection copy = first;
                expectOwnsNothing(copy);
                EXPECT_STREQ(copy.deviceUID, first.deviceUID);
                EXPECT_STREQ(copy.fwText, first.fwText);
                EXPECT_EQ(copy.maxChannels, first.maxChannels);
            }
            // The copy's end left the original's connection and mapping alone.
            EXPECT_EQ(connections(*machine), 1);
            ASSERT_NE(first.controlBlock(), nullptr);
            EXPECT_EQ(first.controlBlock()->maxChannels, 16u);

            // Assigning over an open record closes what it owned.
            UnitConnection second;
            second.open(service);
            ASSERT_EQ(connections(*machine), 2);
            second = first;
            expectOwnsNothing(second);
            EXPECT_EQ(connections(*machine), 1);
            EXPECT_TRUE(first.isOpen);

            // A move hands the connection over.
            const Snapshot owned(first);
            UnitConnection moved = std::move(first);
            EXPECT_EQ(Snapshot(moved), owned);
            expectOwnsNothing(records.back());
            records.clear();
            EXPECT_EQ(connections(*machine), 1);
            ASSERT_NE(moved.controlBlock(), nullptr);
            EXPECT_EQ(moved.controlBlock()->maxChannels, 16u);

            // Moving over an open record closes its own connection first.
            records.emplace_back().open(service);
            ASSERT_EQ(connections(*machine), 2);
            records.back() = std::move(moved);
            expectOwnsNothing(moved);
            EXPECT_EQ(Snapshot(records.back()), owned);
            EXPECT_EQ(connections(*machine), 1);
        }
        EXPECT_EQ(connections(*machine), 0);
        EXPECT_TRUE(releaseLastReference(service));
    });
}

// ---- Without a machine

TEST(UnitConnectionWithoutService, EveryOperationLeavesTheRecordAsItWas)
{
    // A record whose open failed: service 0. Nothing here reaches a machine.
    UnitConnection u;
    std::strcpy(u.deviceUID, "VQX-16");
    std::strcpy(u.fwText, "FW version: 1.0.0 (build: 19)");
    u.maxChannels = 8;
    const Snapshot before(u);

    u.close();
    EXPECT_EQ(Snapshot(u), before);
    u.resetTiming();
    EXPECT_EQ(Snapshot(u), before);
    u.open(0);
    EXPECT_EQ(Snapshot(u), before);
}

struct FirmwareCase {
    uint32_t word;
    const char* text;
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << std::hex << c.word; }

class UnitConnectionFirmwareText : public ::testing::TestWithParam<FirmwareCase> { };

TEST_P(UnitConnectionFirmwareText, ShowsEachByteUnsignedHighToLow)
{
    char text[200];
    std::memset(text, 'x', sizeof text);
    unitconnection::formatFirmwareText(GetParam().word, text);
    EXPECT_STREQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(, UnitConnectionFirmwareText,
                         ::testing::Values(FirmwareCase { 0x01020304u, "FW version: 1.2.3 (build: 4)" },
                                           FirmwareCase { 0xFF000000u, "FW version: 255.0.0 (build: 0)" },
                                           FirmwareCase { 0x01000013u, "FW version: 1.0.0 (build: 19)" },
                                           FirmwareCase { 0x80FF7F81u, "FW version: 128.255.127 (build: 129)" }),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Word%08X", info.param.word);
                             return std::string(name);
                         });

// ---- Registry properties

namespace {

enum class Value { Absent, Text, Number };

struct PropertiesCase {
    const char* name;
    Value uidKind;
    std::string uidUtf8; // the text of a Text value
    Value maxKind;
    bool present;
    std::string expectedUID; // Mac OS Roman bytes
    int32_t expectedMax;
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

CFTypeRef makeValue(Value kind, const std::string& text, int32_t number)
{
    switch (kind) {
    case Value::Text:
        return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                       static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    case Value::Number:
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number);
    case Value::Absent:
        break;
    }
    return nullptr;
}

const std::string kPrevious = "previous";

} // namespace

class UnitConnectionProperties : public ::testing::TestWithParam<PropertiesCase> { };

TEST_P(UnitConnectionProperties, TakeTheDeviceUIDCutAndMaxChannelsOnlyWhenPresentAndOfTheirType)
{
    const PropertiesCase& c = GetParam();
    CFMutableDictionaryRef properties = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
    // A wrong-typed "device UID" is a number, a wrong-typed "max channels" a text.
    for (auto [key, value] : { std::pair { CFSTR(kVQXPropertyDeviceUID), makeValue(c.uidKind, c.uidUtf8, 5) },
                               std::pair { CFSTR(kVQXPropertyMaxChannels), makeValue(c.maxKind, "8", 8) } }) {
        if (value) {
            CFDictionarySetValue(properties, key, value);
            CFRelease(value);
        }
    }

    // Filled past the cut, so a missing terminator shows.
    char uid[200];
    std::memset(uid, 'z', sizeof uid);
    std::memcpy(uid, kPrevious.c_str(), kPrevious.size() + 1);
    int32_t max = 16;
    EXPECT_EQ(unitconnection::readUnitProperties(properties, uid, max), c.present);
    EXPECT_EQ(std::string(uid, ::strnlen(uid, sizeof uid)), c.expectedUID);
    EXPECT_LT(::strnlen(uid, sizeof uid), sizeof uid);
    EXPECT_EQ(max, c.expectedMax);
    CFRelease(properties);
}

INSTANTIATE_TEST_SUITE_P(
    , UnitConnectionProperties,
    ::testing::Values(
        PropertiesCase { "Plain", Value::Text, "VQX-16", Value::Number, true, "VQX-16", 8 },
        PropertiesCase { "EmptyText", Value::Text, "", Value::Number, true, "", 8 },
        // Kept as other than Mac OS Roman bytes: converted (é is 0x8E there).
        PropertiesCase { "Converted", Value::Text, "VQX-\xC3\xA9", Value::Number, true, "VQX-\x8E", 8 },
        PropertiesCase { "LongCutTo199", Value::Text, std::string(250, 'A'), Value::Number, true,
                         std::string(199, 'A'), 8 },
        PropertiesCase { "Exactly199Kept", Value::Text, std::string(199, 'B'), Value::Number, true,
                         std::string(199, 'B'), 8 },
        PropertiesCase { "ConvertedLongCutTo199", Value::Text, "\xC3\xA9" + std::string(249, 'C'), Value::Number, true,
                         "\x8E" + std::string(198, 'C'), 8 },
        // Present, but no Mac OS Roman form: the field stays, the rest goes on.
        PropertiesCase { "Unconvertible", Value::Text, "\xE6\xBC\xA2", Value::Number, true, kPrevious, 8 },
        PropertiesCase { "MaxChannelsAbsent", Value::Text, "VQX-8", Value::Absent, true, "VQX-8", 16 },
        PropertiesCase { "MaxChannelsNotANumber", Value::Text, "VQX-8", Value::Text, true, "VQX-8", 16 },
        // Without a device UID "max channels" is not read.
        PropertiesCase { "UIDAbsent", Value::Absent, "", Value::Number, false, kPrevious, 16 },
        PropertiesCase { "UIDNotAText", Value::Number, "", Value::Number, false, kPrevious, 16 }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The guarded views of the mapped records

struct ViewCase {
    const char* name;
    bool open;
    bool mapped;
    mach_vm_size_t controlBlockSize;
    mach_vm_size_t clientRecordSize;
    bool controlBlockShown;
    bool clientRecordShown;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class UnitConnectionViews : public ::testing::TestWithParam<ViewCase> { };

TEST_P(UnitConnectionViews, ShowARecordOnlyWhenOpenAndMappedWholly)
{
    const ViewCase& c = GetParam();
    alignas(8) static unsigned char block[sizeof(ControlBlock)];
    alignas(8) static unsigned char record[sizeof(ClientRecord)];
    UnitConnection u;
    u.isOpen = c.open;
    u.controlBlockAddress = c.mapped ? reinterpret_cast<uintptr_t>(block) : 0;
    u.controlBlockSize = c.controlBlockSize;
    u.clientRecordAddress = c.mapped ? reinterpret_cast<uintptr_t>(record) : 0;
    u.clientRecordSize = c.clientRecordSize;

    EXPECT_EQ(u.controlBlock(), c.controlBlockShown ? reinterpret_cast<const ControlBlock*>(block) : nullptr);
    EXPECT_EQ(u.clientRecord(), c.clientRecordShown ? reinterpret_cast<const ClientRecord*>(record) : nullptr);
    // Nothing here is ours to unmap or close.
    u.isOpen = false;
}

INSTANTIATE_TEST_SUITE_P(, UnitConnectionViews,
                         ::testing::Values(ViewCase { "Whole", true, true, 336, 352, true, true },
                                           ViewCase { "Pages", true, true, 4096, 4096, true, true },
                                           ViewCase { "OneByteShort", true, true, 335, 351, false, false },
                                           ViewCase { "NotMapped", true, false, 336, 352, false, false },
                                           ViewCase { "NotOpen", false, true, 336, 352, false, false }),
                         [](const auto& info) { return std::string(info.param.name); });
