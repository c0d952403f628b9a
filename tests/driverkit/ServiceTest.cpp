// IOService: properties, SearchProperty through the provider chain, and
// Create, which starts the new service on the calling thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "FakePciFunction.h"

namespace {

// Filled in by CreatedClient::Start_Impl and reset to defaults in CreateTest::SetUp, so each
// Create test reads only what its own start saw.
struct CreateRecord {
    std::thread::id startThread;
    bool startedOnProviderQueue = false;
    bool nestedBlockRan = false;
    IOService* startProvider = nullptr;
};
CreateRecord gCreate;

// The personality matches the fake PCI functions the tests add. It also gives the matched service
// its own "Shared Key", which must shadow the provider's value of the same key.
const char* kSearchPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>IOKitPersonalities</key><dict>
  <key>Search</key><dict>
    <key>IOProviderClass</key><string>IOPCIDevice</string>
    <key>IOPCIMatch</key><string>0x0001ABCD</string>
    <key>IOUserClass</key><string>SearchDriver</string>
    <key>Shared Key</key><string>from the service</string>
  </dict>
</dict></dict></plist>)";

// Copies the eight bytes of value in host byte order, the same form that the GUID check reads back
// with memcpy.
OSData* dataOf(uint64_t value)
{
    return OSData::withBytes(&value, sizeof(value));
}

} // namespace

// A plain service for the search tests.
class SearchDriver : public IOService { };
OSDefineMetaClassAndStructors(SearchDriver, IOService);

// The class that Create makes: its Start dispatches synchronously onto its
// provider's "Default" queue, as the driver's user clients do when they attach.
class CreatedClient : public IOUserClient {
    using super = IOUserClient;

public:
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    // Only Start is intercepted. Every other message goes to IOUserClient's dispatch.
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc)
    {
        if (rpc.msgid == IOService_Start_ID)
            return static_cast<CreatedClient*>(self)->Start_Impl(
                static_cast<IOService_Start_Args*>(rpc.args)->provider);
        return super::_Dispatch(self, rpc);
    }
    // Records the thread, the provider and whether the provider's queue is current, before
    // anything else. It then dispatches synchronously onto that same queue, which the Create test
    // expects to run inline because Start is already on that queue's thread.
    kern_return_t Start_Impl(IOService* provider)
    {
        gCreate.startThread = std::this_thread::get_id();
        gCreate.startProvider = provider;
        IODispatchQueue* providerQueue = nullptr;
        provider->CopyDispatchQueue("Default", &providerQueue);
        gCreate.startedOnProviderQueue = providerQueue->OnQueue();
        providerQueue->DispatchSync(^{
            gCreate.nestedBlockRan = true;
        });
        providerQueue->release();
        return Start(provider, SUPERDISPATCH);
    }
};
OSDefineMetaClassAndStructors(CreatedClient, IOUserClient);

// A class whose Start fails.
class FailingClient : public IOUserClient {
    using super = IOUserClient;

public:
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    // Start answers kIOReturnNoDevice without ever chaining to the superclass, so Create sees a
    // failed start. FailuresLeaveNoObject expects that exact code back and no object.
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc)
    {
        if (rpc.msgid == IOService_Start_ID)
            return kIOReturnNoDevice;
        return super::_Dispatch(self, rpc);
    }
};
OSDefineMetaClassAndStructors(FailingClient, IOUserClient);

namespace {

class CreateTest : public ::testing::Test {
protected:
    // Gives parent a "Default" queue and three client dictionaries. Create looks each one up by
    // key and builds the class named under "IOUserClass": one that starts, one whose start fails,
    // and one naming no class at all.
    void SetUp() override
    {
        gCreate = {};
        parent = new IOService;
        parent->init();
        ASSERT_EQ(IODispatchQueue::Create("Default", 0, 0, &queue), kIOReturnSuccess);
        parent->SetDispatchQueue("Default", queue);

        OSDictionary* properties = OSDictionary::withCapacity(2);
        addClientProperties(properties, "ClientProperties", "CreatedClient");
        addClientProperties(properties, "FailingProperties", "FailingClient");
        addClientProperties(properties, "UnknownProperties", "NoSuchClass");
        // SetProperties merges into the parent's own properties, as the ServiceProperties test
        // shows, so the local dictionary is released right away.
        parent->SetProperties(properties);
        properties->release();
    }

    void TearDown() override
    {
        OSSafeReleaseNULL(queue);
        OSSafeReleaseNULL(parent);
    }

    // The class name is stored twice. Under "IOUserClass" it picks the class, and under "Marker"
    // it lets a test confirm that the created object got this dictionary's properties. Both local
    // references are dropped once stored.
    static void addClientProperties(OSDictionary* properties, const char* key, const char* className)
    {
        OSDictionary* client = OSDictionary::withCapacity(2);
        OSString* name = OSString::withCString(className);
        client->setObject("IOUserClass", name);
        client->setObject("Marker", name);
        properties->setObject(key, client);
        name->release();
        client->release();
    }

    // Create, issued from the parent's queue as NewUserClient_Impl would.
    kern_return_t createOnQueue(const char* key, IOService** result, std::thread::id* queueThread)
    {
        // __block lets the block write the result back. It stays kIOReturnError only if the block
        // never ran.
        __block kern_return_t ret = kIOReturnError;
        // DispatchSync waits for the block to finish, so queueThread and ret are set by the time
        // it returns.
        queue->DispatchSync(^{
            *queueThread = std::this_thread::get_id();
            ret = parent->Create(parent, key, result);
        });
        return ret;
    }

    IOService* parent = nullptr;
    IODispatchQueue* queue = nullptr;
};

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The personality must be loaded before the function is added, or serviceOn would find no
        // matched service.
        ASSERT_EQ(runtime.loadInfoPlistData(kSearchPlist), kIOReturnSuccess);
        // These become the PCI device's properties: a GUID found only by searching parents, and a
        // "Shared Key" that the service's own value should hide.
        OSDictionary* tunnel = OSDictionary::withCapacity(3);
        OSData* guid = dataOf(0x0123'4567'89AB'CDEFull);
        OSString* shadowed = OSString::withCString("from the parent");
        tunnel->setObject("Tunnel Endpoint GUID", guid);
        tunnel->setObject("Shared Key", shadowed);
        device = runtime.addPciFunction(function, tunnel);
        guid->release();
        shadowed->release();
        tunnel->release();
        service = runtime.serviceOn(device);
        ASSERT_NE(service, nullptr);
    }

    FakePciFunction function { 0xABCD, 0x0001 };
    driverkit::Runtime runtime;
    IOPCIDevice* device = nullptr;
    IOService* service = nullptr;
};

} // namespace

// Without kIOServiceSearchPropertyParents only the service's own properties are looked at. The
// device's GUID is therefore not found, and property is left null.
TEST_F(SearchTest, ParentsAreSearchedOnlyWhenAskedFor)
{
    OSContainer* property = nullptr;
    EXPECT_EQ(service->SearchProperty("Tunnel Endpoint GUID", kIOServicePlane, 0, &property), kIOReturnNotFound);
    EXPECT_EQ(property, nullptr);

    // With the flag, the search reaches the device and hands back the 8-byte OSData with a
    // reference the test releases.
    ASSERT_EQ(service->SearchProperty("Tunnel Endpoint GUID", kIOServicePlane, kIOServiceSearchPropertyParents,
                                      &property),
              kIOReturnSuccess);
    auto* guid = OSDynamicCast(OSData, property);
    ASSERT_NE(guid, nullptr);
    uint64_t value = 0;
    ASSERT_EQ(guid->getLength(), 8u);
    memcpy(&value, guid->getBytesNoCopy(), 8);
    EXPECT_EQ(value, 0x0123'4567'89AB'CDEFull);
    property->release();

    // A key that nothing in the chain carries still ends in kIOReturnNotFound, even with the flag
    // set.
    EXPECT_EQ(service->SearchProperty("Tunnel Endpoint Device Model ID", kIOServicePlane,
                                      kIOServiceSearchPropertyParents, &property),
              kIOReturnNotFound);
}

TEST_F(SearchTest, NearestProviderWins)
{
    OSContainer* property = nullptr;
    // The service and its provider both carry "Shared Key". The search stops at the service's own
    // value, the nearest one.
    ASSERT_EQ(service->SearchProperty("Shared Key", kIOServicePlane, kIOServiceSearchPropertyParents, &property),
              kIOReturnSuccess);
    auto* string = OSDynamicCast(OSString, property);
    ASSERT_NE(string, nullptr);
    EXPECT_STREQ(string->getCStringNoCopy(), "from the service");
    property->release();
}

TEST_F(SearchTest, WithoutATunnelNothingIsFound)
{
    // A second function with the same IDs but no extra properties, so nothing on its provider
    // chain carries the GUID.
    FakePciFunction direct { 0xABCD, 0x0001 };
    IOPCIDevice* directDevice = runtime.addPciFunction(direct);
    IOService* directService = runtime.serviceOn(directDevice);
    ASSERT_NE(directService, nullptr);
    OSContainer* property = nullptr;
    EXPECT_EQ(directService->SearchProperty("Tunnel Endpoint GUID", kIOServicePlane,
                                            kIOServiceSearchPropertyParents, &property),
              kIOReturnNotFound);
    // Removed before direct, a stack object, goes out of scope.
    runtime.removePciFunction(directDevice);
}

// The second SetProperties carries only "b" and still leaves "a" in place, so the calls merge. The
// copy holds the same value objects but is its own dictionary, so removing "a" from it leaves the
// service with 2 entries.
TEST(ServiceProperties, CopyIsAnIndependentDictionaryAndSetMerges)
{
    auto* service = new IOService;
    service->init();
    OSDictionary* update = OSDictionary::withCapacity(2);
    OSNumber* one = OSNumber::withNumber(1, 16);
    OSNumber* two = OSNumber::withNumber(2, 64);
    update->setObject("a", one);
    service->SetProperties(update);
    update->removeObject("a");
    update->setObject("b", two);
    service->SetProperties(update);

    OSDictionary* copy = nullptr;
    ASSERT_EQ(service->CopyProperties(&copy), kIOReturnSuccess);
    EXPECT_EQ(copy->getObject("a"), one);
    EXPECT_EQ(copy->getObject("b"), two);
    copy->removeObject("a"); // the service keeps its own
    copy->release();
    ASSERT_EQ(service->CopyProperties(&copy), kIOReturnSuccess);
    EXPECT_EQ(copy->getCount(), 2u);
    copy->release();

    update->release();
    one->release();
    two->release();
    service->release();
}

TEST_F(CreateTest, StartsTheNewClassOnTheCallingThread)
{
    IOService* created = nullptr;
    std::thread::id queueThread;
    // createOnQueue runs Create on the parent's queue thread and reports that thread, so the next
    // checks can compare Start's thread against it.
    ASSERT_EQ(createOnQueue("ClientProperties", &created, &queueThread), kIOReturnSuccess);
    ASSERT_NE(created, nullptr);
    EXPECT_NE(OSDynamicCast(CreatedClient, created), nullptr);

    // Start ran on the parent's queue thread, so its nested DispatchSync onto
    // that queue ran inline instead of deadlocking.
    EXPECT_EQ(gCreate.startThread, queueThread);
    EXPECT_TRUE(gCreate.startedOnProviderQueue);
    EXPECT_TRUE(gCreate.nestedBlockRan);
    EXPECT_EQ(gCreate.startProvider, parent);
    EXPECT_EQ(created->GetProvider(), parent);

    // It has the dictionary's properties and a "Default" queue of its own.
    OSDictionary* properties = nullptr;
    // "Marker" holds "CreatedClient" only if the new object took its properties from the
    // "ClientProperties" dictionary.
    created->CopyProperties(&properties);
    auto* marker = OSDynamicCast(OSString, properties->getObject("Marker"));
    ASSERT_NE(marker, nullptr);
    EXPECT_STREQ(marker->getCStringNoCopy(), "CreatedClient");
    properties->release();
    IODispatchQueue* own = nullptr;
    ASSERT_EQ(created->CopyDispatchQueue("Default", &own), kIOReturnSuccess);
    // The created service gets a "Default" queue of its own, not the parent's.
    EXPECT_NE(own, queue);
    own->release();
    created->release();
}

TEST_F(CreateTest, FailuresLeaveNoObject)
{
    // Seeded with a non-null value, so the test can see that a failing Create writes nullptr.
    IOService* created = reinterpret_cast<IOService*>(1);
    std::thread::id queueThread;
    EXPECT_EQ(createOnQueue("FailingProperties", &created, &queueThread), kIOReturnNoDevice);
    EXPECT_EQ(created, nullptr);
    // A class name that does not exist and a key that is missing both give kIOReturnNotFound, and
    // created is still nullptr afterwards.
    EXPECT_EQ(createOnQueue("UnknownProperties", &created, &queueThread), kIOReturnNotFound);
    EXPECT_EQ(createOnQueue("NoSuchKey", &created, &queueThread), kIOReturnNotFound);
    EXPECT_EQ(created, nullptr);
}
