// Classes declared in interface files and built by the interface generator:
// made by name with their ivars, messages reaching their implementations
// with every argument in place, SUPERDISPATCH reaching the base, messages
// they do not implement falling through, and each action reaching its own
// method on the source's queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <DriverKit/DriverKit.h>

#include "IigSampleClient.h"
#include "IigSampleService.h"
#include "SimTime.h"

namespace {
// Shared by record and the tests; each test that reads it clears it first.
std::vector<std::string> gCalls;
// A recognizable value that the code only stores and compares.
IOUserClient* const kMarkerClient = reinterpret_cast<IOUserClient*>(0x1234);
} // namespace

struct IigSampleService_IVars {
    uint64_t startCount;
    IOService* lastProvider;
};

bool IigSampleService::init()
{
    if (!super::init())
        return false;
    // IONewZero gives zeroed storage, so startCount is 0 and lastProvider is null until Start.
    // init fails if the allocation fails.
    ivars = IONewZero(IigSampleService_IVars, 1);
    return ivars != nullptr;
}

void IigSampleService::free()
{
    // Releases the ivars and sets the pointer to null before the base class frees itself.
    IOSafeDeleteNULL(ivars, IigSampleService_IVars, 1);
    super::free();
}

kern_return_t IMPL(IigSampleService, Start)
{
    ivars->startCount += 1;
    ivars->lastProvider = provider;
    record("Start", 0);
    // SUPERDISPATCH forwards to IOService's Start. A plain Start(provider) would dispatch back
    // into this method.
    return Start(provider, SUPERDISPATCH);
}

kern_return_t IMPL(IigSampleService, NewUserClient)
{
    record("NewUserClient", type);
    *userClient = kMarkerClient;
    // Returns a result the base would not give, so the test can tell the override answered.
    return kIOReturnBusy;
}

void IMPL(IigSampleService, FirstTimer)
{
    (void)action;
    // time is the timer's deadline, for example "FirstTimer:5200".
    record("FirstTimer", time);
}

void IMPL(IigSampleService, SecondTimer)
{
    (void)action;
    record("SecondTimer", time);
}

uint64_t IigSampleService::StartCount() const
{
    return ivars->startCount;
}

void IigSampleService::record(const char* what, uint64_t value)
{
    // Each call is stored as "name:value", for example "NewUserClient:23".
    gCalls.push_back(std::string(what) + ":" + std::to_string(value));
}

kern_return_t IMPL(IigSampleClient, CopyClientMemoryForType)
{
    *options = type + 1;
    *memory = nullptr;
    // options becomes type + 1 to prove both arguments arrived; type 9 gives options 10 and
    // kIOReturnBadArgument, type 3 gives 4 and success.
    return type == 3 ? kIOReturnSuccess : kIOReturnBadArgument;
}

namespace {

// Builds the class by name as the runtime would: look up the metaclass, allocate, init. If init
// fails the object is released and null is returned.
IigSampleService* makeService()
{
    const OSMetaClass* metaClass = OSMetaClass::getMetaClassWithName("IigSampleService");
    if (!metaClass)
        return nullptr;
    auto* service = OSDynamicCast(IigSampleService, metaClass->alloc());
    if (service && !service->init()) {
        service->release();
        return nullptr;
    }
    return service;
}

} // namespace

TEST(GeneratedClass, IsMadeByNameAndItsInitAllocatesZeroedIvars)
{
    const OSMetaClass* metaClass = OSMetaClass::getMetaClassWithName("IigSampleService");
    ASSERT_NE(metaClass, nullptr);
    EXPECT_EQ(metaClass->getSuperClass(), OSTypeID(IOService));

    OSObject* object = metaClass->alloc();
    auto* service = OSDynamicCast(IigSampleService, object);
    ASSERT_NE(service, nullptr);
    // Allocation alone leaves ivars null; only init creates them.
    EXPECT_EQ(service->ivars, nullptr) << "nothing before init";
    ASSERT_TRUE(service->init());
    ASSERT_NE(service->ivars, nullptr);
    EXPECT_EQ(service->StartCount(), 0u);
    EXPECT_EQ(service->ivars->lastProvider, nullptr);
    service->release();
}

TEST(GeneratedClass, MessagesReachTheImplementationWithEveryArgument)
{
    gCalls.clear();
    IigSampleService* service = makeService();
    ASSERT_NE(service, nullptr);
    IOService* provider = new IOService;
    ASSERT_TRUE(provider->init());

    // Start goes through Dispatch to Start_Impl, which reaches IOService's
    // behaviour with SUPERDISPATCH (a dispatch back to itself never ends).
    EXPECT_EQ(service->Start(provider), kIOReturnSuccess);
    EXPECT_EQ(service->StartCount(), 1u);
    EXPECT_EQ(service->ivars->lastProvider, provider);

    IOUserClient* client = nullptr;
    EXPECT_EQ(service->NewUserClient(23, &client), kIOReturnBusy);
    EXPECT_EQ(client, kMarkerClient);
    EXPECT_EQ(gCalls, (std::vector<std::string> { "Start:0", "NewUserClient:23" }));

    // Not implemented by the class: IOService's own behaviour answers.
    EXPECT_EQ(service->SetPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);
    // Sent to the base directly, the override is bypassed.
    EXPECT_EQ(service->NewUserClient(23, &client, (OSDispatchMethod)&IOService::_Dispatch), kIOReturnUnsupported);
    // Still 2: neither SetPowerState nor the NewUserClient sent to the base reached this class's
    // code.
    EXPECT_EQ(gCalls.size(), 2u);

    provider->release();
    service->release();
}

TEST(GeneratedClass, AUserClientMessageGetsItsThreeArgumentsInOrder)
{
    const OSMetaClass* metaClass = OSMetaClass::getMetaClassWithName("IigSampleClient");
    ASSERT_NE(metaClass, nullptr);
    auto* client = OSDynamicCast(IigSampleClient, metaClass->alloc());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->init());

    struct Case {
        uint64_t type;
        kern_return_t result;
    };
    for (const Case& c : { Case { 3, kIOReturnSuccess }, Case { 9, kIOReturnBadArgument } }) {
        uint64_t options = 0;
        // Starts non-null so the test can see the implementation setting it to null.
        IOMemoryDescriptor* memory = reinterpret_cast<IOMemoryDescriptor*>(0x1);
        EXPECT_EQ(client->CopyClientMemoryForType(c.type, &options, &memory), c.result) << c.type;
        EXPECT_EQ(options, c.type + 1);
        EXPECT_EQ(memory, nullptr);
    }
    client->release();
}

TEST(GeneratedClass, EachActionReachesItsOwnMethodOnTheSourceQueue)
{
    constexpr uint64_t kStart = 5'000;
    sim::Time::instance().useSimulated(1, 1, kStart);
    gCalls.clear();
    IigSampleService* service = makeService();
    ASSERT_NE(service, nullptr);
    IODispatchQueue* queue = nullptr;
    ASSERT_EQ(IODispatchQueue::Create("Default", 0, 0, &queue), kIOReturnSuccess);

    OSAction* actions[2] = {};
    ASSERT_EQ(service->CreateActionFirstTimer(0, &actions[0]), kIOReturnSuccess);
    ASSERT_EQ(service->CreateActionSecondTimer(8, &actions[1]), kIOReturnSuccess);
    EXPECT_NE(actions[0]->GetMsgID(), actions[1]->GetMsgID());
    EXPECT_NE(actions[1]->GetReference(), nullptr);

    IOTimerDispatchSource* timers[2] = {};
    // The deadlines run opposite to creation order, so "SecondTimer:5100" before "FirstTimer:5200"
    // shows the timers fire by deadline and each action reaches its own method.
    const uint64_t deadlines[2] = { kStart + 200, kStart + 100 };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(IOTimerDispatchSource::Create(queue, &timers[i]), kIOReturnSuccess);
        ASSERT_EQ(timers[i]->SetHandler(actions[i]), kIOReturnSuccess);
        ASSERT_EQ(timers[i]->WakeAtTime(kIOTimerClockMachAbsoluteTime, deadlines[i], 0), kIOReturnSuccess);
        ASSERT_EQ(timers[i]->SetEnable(true), kIOReturnSuccess);
    }
    // 5300 passes both deadlines in one step.
    sim::Time::instance().advanceTo(kStart + 300);
    EXPECT_EQ(gCalls, (std::vector<std::string> { "SecondTimer:5100", "FirstTimer:5200" }));

    for (int i = 0; i < 2; ++i) {
        timers[i]->release();
        actions[i]->release();
    }
    queue->release();
    service->release();
}
