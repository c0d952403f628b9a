// Interrupt sources: a vector raised by the PCI function while the source is
// enabled reaches the handler on the source's queue with the mach time of the
// raise; raised while disabled it is dropped. Released while enabled, without
// its cancel, a source is a fault.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "ActionRecorder.h"
#include "FakePciFunction.h"
#include "FaultCapture.h"
#include "SimTime.h"

namespace {

constexpr uint64_t kStart = 5'000'000;

class InterruptSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::Time::instance().useSimulated(1, 1, kStart);
        device = runtime.addPciFunction(function);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(IODispatchQueue::Create("Default", 0, 0, &queue), kIOReturnSuccess);
        target = new ActionRecorder;
        target->queue = queue;
        action = target->makeAction(ActionRecorder_InterruptOccurred_ID);
    }

    void TearDown() override
    {
        if (source) {
            source->Cancel(nullptr);
        }
        OSSafeReleaseNULL(source);
        OSSafeReleaseNULL(action);
        OSSafeReleaseNULL(target);
        OSSafeReleaseNULL(queue);
    }

    void makeSource(uint32_t index)
    {
        ASSERT_EQ(IOInterruptDispatchSource::Create(device, index, queue, &source), kIOReturnSuccess);
        ASSERT_EQ(source->SetHandler(action), kIOReturnSuccess);
    }

    FakePciFunction function { 0x1E5A, 0xA016 };
    driverkit::Runtime runtime;
    IOPCIDevice* device = nullptr;
    IODispatchQueue* queue = nullptr;
    ActionRecorder* target = nullptr;
    OSAction* action = nullptr;
    IOInterruptDispatchSource* source = nullptr;
};

} // namespace

TEST_F(InterruptSourceTest, InterruptTypesComeFromTheFunction)
{
    uint64_t type = 0;
    EXPECT_EQ(IOInterruptDispatchSource::GetInterruptType(device, 0, &type), kIOReturnSuccess);
    EXPECT_EQ(type, uint64_t(kIOInterruptTypeLevel));
    EXPECT_EQ(IOInterruptDispatchSource::GetInterruptType(device, 1, &type), kIOReturnSuccess);
    EXPECT_EQ(type, uint64_t(kIOInterruptTypePCIMessaged));
    EXPECT_EQ(IOInterruptDispatchSource::GetInterruptType(device, 2, &type), kIOReturnNoInterrupt);
    EXPECT_EQ(IOInterruptDispatchSource::Create(device, 2, queue, &source), kIOReturnNoInterrupt);
    EXPECT_EQ(source, nullptr);
}

TEST_F(InterruptSourceTest, DeliveredOnTheQueueWithTheTimeOfTheRaise)
{
    makeSource(1);
    source->SetEnable(true);

    ASSERT_TRUE(function.raise(1));
    sim::Time::instance().advanceTicks(250);
    function.raise(1);
    function.raise(0); // another vector: not this source's
    sim::Time::instance().waitIdle();

    auto events = target->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].time, kStart);
    EXPECT_EQ(events[1].time, kStart + 250);
    EXPECT_EQ(events[0].count, 1u);
    EXPECT_TRUE(events[0].onQueue);
    EXPECT_TRUE(events[1].onQueue);
}

// The raising thread plays the hardware: with the queue idle the handler runs
// on it at once, as a block of the queue; otherwise it waits its turn on the
// queue's thread.
TEST_F(InterruptSourceTest, HandlerRunsOnTheRaisingThreadOnlyWhenTheQueueIsIdle)
{
    makeSource(1);
    source->SetEnable(true);
    IODispatchQueue* other = nullptr;
    ASSERT_EQ(IODispatchQueue::Create("Other", 0, 0, &other), kIOReturnSuccess);
    __block std::thread::id queueThread;
    queue->DispatchAsync(^{ queueThread = std::this_thread::get_id(); });
    sim::Time::instance().waitIdle();

    // Outside the loop: the busy block may still be between its two steps
    // when its case ends; it is done by the waitIdle that follows.
    std::promise<void> release, running;
    enum class Raiser { IdleQueue, BusyQueue, BlockOfAnotherQueue };
    struct Case {
        Raiser raiser;
        bool onRaisingThread;
    };
    for (Case c : { Case { Raiser::IdleQueue, true }, Case { Raiser::BusyQueue, false },
                    Case { Raiser::BlockOfAnotherQueue, false } }) {
        size_t before = target->events().size();
        __block std::thread::id raisingThread = std::this_thread::get_id();
        switch (c.raiser) {
        case Raiser::IdleQueue:
            function.raise(1);
            break;
        case Raiser::BusyQueue: {
            std::promise<void>* releasePtr = &release;
            std::promise<void>* runningPtr = &running;
            queue->DispatchAsync(^{
                runningPtr->set_value();
                releasePtr->get_future().wait();
            });
            running.get_future().wait();
            function.raise(1);
            EXPECT_EQ(target->events().size(), before) << "not beside the running block";
            release.set_value();
            break;
        }
        case Raiser::BlockOfAnotherQueue:
            other->DispatchAsync(^{
                raisingThread = std::this_thread::get_id();
                function.raise(1);
            });
            break;
        }
        sim::Time::instance().waitIdle();
        auto events = target->events();
        ASSERT_EQ(events.size(), before + 1) << int(c.raiser);
        EXPECT_TRUE(events.back().onQueue) << int(c.raiser);
        EXPECT_EQ(events.back().thread, c.onRaisingThread ? raisingThread : queueThread) << int(c.raiser);
    }
    other->release();
}

TEST_F(InterruptSourceTest, DroppedWhileDisabled)
{
    makeSource(1);
    function.raise(1); // sources start disabled
    source->SetEnable(true);
    source->SetEnable(false);
    function.raise(1);
    sim::Time::instance().waitIdle();
    EXPECT_TRUE(target->events().empty());

    source->SetEnable(true);
    function.raise(1);
    sim::Time::instance().waitIdle();
    EXPECT_EQ(target->events().size(), 1u);
}

TEST_F(InterruptSourceTest, NothingArrivesAfterTheSourceIsReleased)
{
    makeSource(1);
    source->SetEnable(true);
    EXPECT_EQ(faultsDuring([&] { OSSafeReleaseNULL(source); }).size(), 1u) << "released without its cancel";
    function.raise(1);
    sim::Time::instance().waitIdle();
    EXPECT_TRUE(target->events().empty());
}

TEST_F(InterruptSourceTest, RemovedDeviceStopsListeningToTheFunction)
{
    EXPECT_TRUE(function.hasSink());
    EXPECT_EQ(runtime.removePciFunction(device), kIOReturnSuccess);
    EXPECT_FALSE(function.hasSink());
    device = nullptr;
}

// As on the platform a source is ended by Cancel: one released while it is
// still enabled is a fault; a cancelled or disabled one is not.
TEST_F(InterruptSourceTest, ReleasedWhileEnabledWithoutCancelIsAFault)
{
    enum class End { Release, CancelThenRelease, DisableThenRelease };
    for (End end : { End::Release, End::CancelThenRelease, End::DisableThenRelease }) {
        SCOPED_TRACE(static_cast<int>(end));
        makeSource(1);
        ASSERT_EQ(source->SetEnable(true), kIOReturnSuccess);
        if (end == End::CancelThenRelease) {
            ASSERT_EQ(source->Cancel(nullptr), kIOReturnSuccess);
        } else if (end == End::DisableThenRelease) {
            ASSERT_EQ(source->SetEnable(false), kIOReturnSuccess);
        }
        const auto faults = faultsDuring([&] { OSSafeReleaseNULL(source); });
        if (end == End::Release) {
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_NE(faults[0].find("IOInterruptDispatchSource"), std::string::npos) << faults[0];
        } else {
            EXPECT_TRUE(faults.empty()) << faults.front();
        }
    }
}
