// The framework side: matching personalities against PCI functions, starting
// services on their queue, the registry and its observers, user clients,
// power states, termination and teardown.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include <DriverKitStandIn/Runtime.h>

#include "FakePciFunction.h"
#include "RuntimeTestClasses.h"
#include "SimTime.h"

namespace {

// Two personalities: OtherProvider asks for IOUserResources as its provider, so no PCI function
// here starts it despite its zero mask; Masked matches a whitespace-separated list of IDs, each
// with an optional &mask, where the high 16 bits are the device and the low 16 the vendor, and its
// ClientProperties name RtClient as the client class.
const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.test</string>
  <key>IOKitPersonalities</key><dict>
    <key>OtherProvider</key><dict>
      <key>IOProviderClass</key><string>IOUserResources</string>
      <key>IOPCIMatch</key><string>0x00000000&amp;0x00000000</string>
      <key>IOUserClass</key><string>RtDriver</string>
    </dict>
    <key>Masked</key><dict>
      <key>IOClass</key><string>IOUserService</string>
      <key>IOProviderClass</key><string>IOPCIDevice</string>
      <key>IOPCIMatch</key><string>0xA0161E5A&amp;0xF0FFFFFF  0x12345678</string>
      <key>IOUserClass</key><string>RtDriver</string>
      <key>ClientProperties</key><dict>
        <key>IOUserClass</key><string>RtClient</string>
      </dict>
    </dict>
  </dict>
</dict></plist>)";

// Counts this process's threads as the entries of /proc/self/task other than . and ..; gives 0
// where that directory cannot be opened.
int threadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
    }
    return count;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Real time, so queued work runs without the test advancing a clock.
        sim::Time::instance().useRealTime();
        // take() returns and clears the shared record, dropping entries left by earlier tests.
        runtimeRecord().take();
        ASSERT_EQ(runtime.loadInfoPlistData(kPlist), kIOReturnSuccess);
    }

    IOService* startCard()
    {
        // Adding the function runs matching; serviceOn gives the started service, or null when no
        // personality matched.
        device = runtime.addPciFunction(card);
        return runtime.serviceOn(device);
    }

    // Vendor 0x1E5A and device 0xA016 form 0xA0161E5A, the exact first entry of Masked.
    FakePciFunction card { 0x1E5A, 0xA016 };
    driverkit::Runtime runtime;
    IOPCIDevice* device = nullptr;
};

} // namespace

TEST_F(RuntimeTest, LoadsPersonalitiesFromAFile)
{
    std::string path = ::testing::TempDir() + "/driverkit-runtime-test.plist";
    // The temporary stream is flushed and closed at the end of this statement, before
    // loadInfoPlist reads the file.
    std::ofstream(path) << kPlist;
    driverkit::Runtime fresh;
    EXPECT_EQ(fresh.loadInfoPlist(path), kIOReturnSuccess);
    EXPECT_EQ(fresh.personalityCount(), 2u);
    // A missing file and data that is not a property list each fail without dropping the two
    // personalities already loaded.
    EXPECT_EQ(fresh.loadInfoPlist(path + ".missing"), kIOReturnNotFound);
    EXPECT_EQ(fresh.loadInfoPlistData("not a property list"), kIOReturnBadArgument);
    EXPECT_EQ(fresh.personalityCount(), 2u);
}

TEST_F(RuntimeTest, MatchesMaskedPciIds)
{
    struct Case {
        uint16_t vendor, device;
        bool matches;
    };
    // Mask 0xF0FFFFFF clears bits 27-24 of the combined ID: device 0xA116 gives 0xA1161E5A, masked
    // to 0xA0161E5A, a match, while 0xA0F6 differs in bits the mask keeps.
    const Case cases[] = {
        { 0x1E5A, 0xA016, true },  // exact
        { 0x1E5A, 0xA116, true },  // device bits 11-8 are masked out
        { 0x1E5A, 0xA0F6, false }, // unmasked device bits differ
        { 0x1E5A, 0xA008, false },
        { 0x1E5B, 0xA016, false }, // vendor is never masked
        { 0x5678, 0x1234, true },  // second entry of the list, no mask
        { 0x5678, 0x1235, false },
    };
    for (const Case& c : cases) {
        FakePciFunction function { c.vendor, c.device };
        IOPCIDevice* nub = runtime.addPciFunction(function);
        IOService* service = runtime.serviceOn(nub);
        // The failing case is printed in hex, device then vendor.
        EXPECT_EQ(service != nullptr, c.matches) << std::hex << c.device << "/" << c.vendor;
        if (service) {
            EXPECT_NE(OSDynamicCast(RtDriver, service), nullptr);
        }
        // Removing the function before the next case keeps each case's match separate.
        runtime.removePciFunction(nub);
    }
}

TEST_F(RuntimeTest, StartsTheServiceOnItsQueueWithItsPersonality)
{
    IOService* service = startCard();
    ASSERT_NE(service, nullptr);
    // Exactly one start is recorded.
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "driver start:1" }));
    EXPECT_EQ(service->GetProvider(), device);

    OSDictionary* properties = nullptr;
    // CopyProperties hands back a dictionary the caller releases; it carries the matching
    // personality's keys.
    service->CopyProperties(&properties);
    auto* providerClass = OSDynamicCast(OSString, properties->getObject("IOProviderClass"));
    ASSERT_NE(providerClass, nullptr);
    EXPECT_STREQ(providerClass->getCStringNoCopy(), "IOPCIDevice");
    EXPECT_NE(OSDynamicCast(OSDictionary, properties->getObject("ClientProperties")), nullptr);
    properties->release();

    EXPECT_EQ(runtime.registeredServices("RtDriver"), (std::vector<IOService*> { service }));
    EXPECT_EQ(device->Open(service), kIOReturnSuccess);  // already its own
    // The framework opened the provider on the service's behalf, so any other client is refused.
    EXPECT_EQ(device->Open(device), kIOReturnExclusiveAccess);
}

TEST_F(RuntimeTest, ObserversSeeRegistrationAndTermination)
{
    std::vector<IOService*> seenBefore, seenAfter, terminated;
    // Added before the service exists.
    runtime.observeRegistration("RtDriver", [&](IOService* s) { seenBefore.push_back(s); });
    // Watches a class that never registers here; its id is removed before termination.
    uint64_t ignored = runtime.observeRegistration("SomethingElse", [&](IOService* s) { terminated.push_back(s); });
    IOService* service = startCard();
    // Added after the service registered, yet it still hears of it once notifications are drained.
    runtime.observeRegistration("RtDriver", [&](IOService* s) { seenAfter.push_back(s); });
    runtime.observeTermination("RtDriver", [&](IOService* s) {
        // Still a valid object while the observer runs.
        EXPECT_NE(OSDynamicCast(RtDriver, s), nullptr);
        terminated.push_back(s);
    });
    // Observers are called when queued notifications are drained, not inside the call that
    // registered the service.
    runtime.drainNotifications();
    EXPECT_EQ(seenBefore, (std::vector<IOService*> { service }));
    EXPECT_EQ(seenAfter, (std::vector<IOService*> { service }));
    EXPECT_TRUE(terminated.empty());

    runtime.removeObserver(ignored);
    // Termination calls the termination observer and takes the service off the registry for its
    // class.
    EXPECT_EQ(runtime.terminateService(service), kIOReturnSuccess);
    runtime.drainNotifications();
    EXPECT_EQ(terminated, (std::vector<IOService*> { service }));
    EXPECT_TRUE(runtime.registeredServices("RtDriver").empty());
}

TEST_F(RuntimeTest, UserClientCallsRunOnTheClientQueue)
{
    IOService* service = startCard();
    ASSERT_NE(service, nullptr);
    runtimeRecord().take();

    IOUserClient* client = nullptr;
    // The client's provider is the service, and it registers under RtClient, the class named in
    // ClientProperties.
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetProvider(), service);
    EXPECT_EQ(runtime.registeredServices("RtClient").size(), 1u);

    driverkit::MethodCall call;
    call.scalarInput = { 21 };
    // Room for up to 4 scalars and 16 structure bytes; for input 21 the client answers 42 and the
    // two bytes "ok".
    call.scalarOutputCount = 4;
    call.structureOutputMaximumSize = 16;
    ASSERT_EQ(runtime.callMethod(client, 1, call), kIOReturnSuccess);
    EXPECT_EQ(call.scalarOutput, (std::vector<uint64_t> { 42 }));
    EXPECT_EQ(std::string(call.structureOutput.begin(), call.structureOutput.end()), "ok");
    // Method 99 still reaches the client, as the record below shows, and the client answers
    // Unsupported.
    EXPECT_EQ(runtime.callMethod(client, 99, call), kIOReturnUnsupported);

    IOMemoryDescriptor* memory = nullptr;
    uint64_t options = 0;
    ASSERT_EQ(runtime.copyClientMemory(client, kRtClientMemoryType, &options, &memory), kIOReturnSuccess);
    ASSERT_NE(memory, nullptr);
    memory->release();
    // Memory type 6 is refused, yet it is recorded as a second memory call to the client.
    EXPECT_EQ(runtime.copyClientMemory(client, 6, &options, &memory), kIOReturnBadArgument);

    EXPECT_EQ(runtimeRecord().take(),
              (std::vector<std::string> { "driver new client:1", "client method 1:1", "client method 99:1",
                                          "client memory:1", "client memory:1" }));

    // Freed-client count before closing, so the close can be seen to free exactly one client.
    int freed = runtimeRecord().clientsFreed;
    EXPECT_EQ(runtime.closeUserClient(client), kIOReturnSuccess);
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "client stop:1" }));
    EXPECT_EQ(runtimeRecord().clientsFreed, freed + 1);
    EXPECT_TRUE(runtime.registeredServices("RtClient").empty());
    // After close the runtime no longer knows the stale pointer, so calls on it and a second close
    // are refused with BadArgument.
    EXPECT_EQ(runtime.callMethod(client, 1, call), kIOReturnBadArgument);
    EXPECT_EQ(runtime.closeUserClient(client), kIOReturnBadArgument);
}

TEST_F(RuntimeTest, AStructureAnswerLargerThanTheCallersRoomIsRefused)
{
    IOService* service = startCard();
    IOUserClient* client = nullptr;
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
    IOBufferMemoryDescriptor* buffer = nullptr;
    ASSERT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, 8192, 0, &buffer), kIOReturnSuccess);
    // Method 3 answers with scalarInput[0] bytes of 0x5A and returns in scalarOutput the room it
    // saw; an answer larger than that room is refused.
    struct Case {
        uint64_t answer;
        uint64_t room;
        IOMemoryDescriptor* descriptor;
        kern_return_t status;
    };
    const Case cases[] = {
        { 16, 15, nullptr, kIOReturnBadArgument },
        { 16, 0, nullptr, kIOReturnBadArgument },
        { 16, 16, nullptr, kIOReturnSuccess },
        { 16, 100, nullptr, kIOReturnSuccess },
        { 8193, 0, buffer, kIOReturnBadArgument }, // the descriptor's length is the room
        { 8192, 0, buffer, kIOReturnSuccess },
    };
    for (const auto& c : cases) {
        // Labels any failure with its case.
        SCOPED_TRACE(testing::Message() << c.answer << " bytes into " << c.room << (c.descriptor ? " (buffer)" : ""));
        driverkit::MethodCall call;
        call.scalarInput = { c.answer };
        call.scalarOutputCount = 1;
        // Without a descriptor the room is structureOutputMaximumSize; with one, the descriptor's
        // 8192-byte length is the room and this field's 0 does not matter.
        call.structureOutputMaximumSize = c.room;
        call.structureOutputDescriptor = c.descriptor;
        // Filled beforehand so that a refusal can be seen to empty it.
        call.structureOutput = { 1, 2, 3 };
        EXPECT_EQ(runtime.callMethod(client, 3, call), c.status);
        if (c.status != kIOReturnSuccess) {
            EXPECT_TRUE(call.structureOutput.empty());
            continue;
        }
        EXPECT_EQ(call.structureOutput, std::vector<uint8_t>(c.answer, 0x5A));
        // With 16 bytes into a room of 100 the client saw 100; in the buffer cases it saw 8192.
        EXPECT_EQ(call.scalarOutput, (std::vector<uint64_t> { c.descriptor ? 8192 : c.room })); // the room it saw
    }

    // Through the raw arguments: the room the caller gave stays what it was.
    uint64_t scalar = 32, seen = 0;
    IOUserClientMethodArguments arguments {};
    arguments.scalarInput = &scalar;
    arguments.scalarInputCount = 1;
    arguments.scalarOutput = &seen;
    arguments.scalarOutputCount = 1;
    arguments.structureOutputMaximumSize = 31;
    // 32 bytes into 31 is refused: the raw structure output stays null, the size field keeps 31,
    // and the client reports seeing 31.
    EXPECT_EQ(runtime.callExternalMethod(client, 3, &arguments), kIOReturnBadArgument);
    EXPECT_EQ(arguments.structureOutput, nullptr);
    EXPECT_EQ(arguments.structureOutputMaximumSize, 31u);
    EXPECT_EQ(seen, 31u);
    buffer->release();
}

TEST_F(RuntimeTest, TheTerminationHookRunsBeforeAnythingIsClosedOrStopped)
{
    IOService* service = startCard();
    IOUserClient* client = nullptr;
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
    IOUserClient* second = nullptr;
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &second), kIOReturnSuccess);
    runtimeRecord().take();
    std::vector<IOService*> heard;
    std::vector<kern_return_t> callsDuringHook;
    // Called for each service or client going away, before it is stopped; it logs itself and then
    // probes the first client.
    runtime.setTerminationHook([&](IOService* going) {
        heard.push_back(going);
        runtimeRecord().add("hook", going);
        // The runtime still knows the client: a caller holding it meets a live client.
        driverkit::MethodCall probe;
        callsDuringHook.push_back(runtime.callMethod(client, 99, probe));
    });

    // Closing second calls the hook for second before its stop, and the probe on client still
    // reaches it.
    ASSERT_EQ(runtime.closeUserClient(second), kIOReturnSuccess);
    EXPECT_EQ(heard, (std::vector<IOService*> { second }));
    EXPECT_EQ(runtimeRecord().take(),
              (std::vector<std::string> { "hook:0", "client method 99:1", "client stop:1" }));

    ASSERT_EQ(runtime.terminateService(service), kIOReturnSuccess);
    // Terminating the service calls the hook for the service and then for its remaining client,
    // and only after both do the client and then the driver stop.
    EXPECT_EQ(heard, (std::vector<IOService*> { second, service, client }));
    EXPECT_EQ(runtimeRecord().take(),
              (std::vector<std::string> { "hook:0", "client method 99:1", "hook:0", "client method 99:1",
                                          "client stop:1", "driver stop:1" }));
    // One probe per hook call, three in all, each delivered and answered Unsupported for method
    // 99.
    EXPECT_EQ(callsDuringHook, std::vector<kern_return_t>(3, kIOReturnUnsupported));
}

TEST_F(RuntimeTest, RefusedClientTypeOpensNothing)
{
    IOService* service = startCard();
    IOUserClient* client = nullptr;
    // Type 9 is refused with Error and client stays null.
    EXPECT_EQ(runtime.openUserClient(service, 9, &client), kIOReturnError);
    EXPECT_EQ(client, nullptr);
}

TEST_F(RuntimeTest, PowerStateRunsOnTheServiceQueue)
{
    IOService* service = startCard();
    runtimeRecord().take();
    // Off and then On are each recorded, in that order, by the time setPowerState returns.
    EXPECT_EQ(runtime.setPowerState(service, kIOServicePowerCapabilityOff), kIOReturnSuccess);
    EXPECT_EQ(runtime.setPowerState(service, kIOServicePowerCapabilityOn), kIOReturnSuccess);
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "driver power 0:1", "driver power 2:1" }));
}

TEST_F(RuntimeTest, TerminationClosesClientsStopsAndClosesTheProvider)
{
    IOService* service = startCard();
    IOUserClient* client = nullptr;
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
    runtimeRecord().take();
    int driversFreed = runtimeRecord().driversFreed;

    // The open client stops before the driver, and the driver is freed once.
    EXPECT_EQ(runtime.terminateService(service), kIOReturnSuccess);
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "client stop:1", "driver stop:1" }));
    EXPECT_EQ(runtimeRecord().driversFreed, driversFreed + 1);
    // The card has no service once it is terminated.
    EXPECT_EQ(runtime.serviceOn(device), nullptr);
    EXPECT_EQ(device->Open(device), kIOReturnSuccess); // the framework closed it for the service
    device->Close(device);
    // A service already terminated is no longer known, so a second terminate is refused.
    EXPECT_EQ(runtime.terminateService(service), kIOReturnBadArgument);
}

TEST_F(RuntimeTest, ClientCanAskForItsOwnTermination)
{
    IOService* service = startCard();
    IOUserClient* client = nullptr;
    ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
    runtimeRecord().take();
    driverkit::MethodCall call;
    // Method 2 asks for the client's own termination, which may finish after the call returns;
    // waitIdle lets it complete before the record is read.
    EXPECT_EQ(runtime.callMethod(client, 2, call), kIOReturnSuccess);
    sim::Time::instance().waitIdle();
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "client method 2:1", "client stop:1" }));
    // The terminated client is no longer known.
    EXPECT_EQ(runtime.callMethod(client, 1, call), kIOReturnBadArgument);
}

TEST(RuntimeTeardown, StopsEverythingAndEndsEveryQueueThread)
{
    sim::Time::instance().useRealTime();
    runtimeRecord().take();
    FakePciFunction card { 0x1E5A, 0xA016 };
    // Counted before the runtime exists, so the queue threads it starts can be seen to end.
    const int threadsBefore = threadCount();
    int driversFreed = runtimeRecord().driversFreed;
    int clientsFreed = runtimeRecord().clientsFreed;
    {
        driverkit::Runtime runtime;
        runtime.loadInfoPlistData(kPlist);
        IOService* service = runtime.serviceOn(runtime.addPciFunction(card));
        ASSERT_NE(service, nullptr);
        IOUserClient* client = nullptr;
        ASSERT_EQ(runtime.openUserClient(service, kRtClientType, &client), kIOReturnSuccess);
        runtime.observeTermination("RtDriver", [](IOService*) {});
        // While the runtime exists, its queues run on threads of their own.
        EXPECT_GT(threadCount(), threadsBefore);
        runtimeRecord().take();
    }
    // Leaving the scope destroys the runtime: it stops the client and then the driver, frees both,
    // and ends every queue thread it started.
    EXPECT_EQ(runtimeRecord().take(), (std::vector<std::string> { "client stop:1", "driver stop:1" }));
    EXPECT_EQ(runtimeRecord().driversFreed, driversFreed + 1);
    EXPECT_EQ(runtimeRecord().clientsFreed, clientsFreed + 1);
    EXPECT_EQ(threadCount(), threadsBefore);
    // The card is left with no sink after teardown.
    EXPECT_FALSE(card.hasSink());
}

TEST(RuntimePersonalityLoadTest, DeeplyNestedPropertiesDoNotExhaustTheStack)
{
    // An extension's Info.plist is outside input: one nested far deeper than
    // any personality needs is refused before it is parsed, personalities
    // and all.
    std::string nested;
    // 100000 opening array tags then 100000 closing ones, as the value of Nested.
    for (int i = 0; i < 100000; ++i)
        nested += "<array>";
    for (int i = 0; i < 100000; ++i)
        nested += "</array>";
    std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
      <key>IOKitPersonalities</key><dict><key>Deep</key><dict>
        <key>IOProviderClass</key><string>IOPCIDevice</string>
        <key>IOPCIMatch</key><string>0x12345678</string>
        <key>IOUserClass</key><string>RtDriver</string>
        <key>Nested</key>)" + nested + R"(</dict></dict></dict></plist>)";
    driverkit::Runtime runtime;
    EXPECT_EQ(runtime.loadInfoPlistData(plist), kIOReturnBadArgument);
    EXPECT_EQ(runtime.personalityCount(), 0u);
}
