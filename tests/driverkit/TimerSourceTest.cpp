// Timer sources on simulated time: a wake fires at its deadline on the
// source's queue, can be re-armed from its handler, and is dropped by a
// disable or replaced by a newer wake. The action keeps its target alive.
#include <gtest/gtest.h>

#include <DriverKitStandIn/WeakReference.h>

#include "ActionRecorder.h"
#include "SimTime.h"

namespace {

constexpr uint64_t kStart = 1'000'000'000;

class TimerSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::Time::instance().useSimulated(1, 1, kStart);
        ASSERT_EQ(IODispatchQueue::Create("Default", 0, 0, &queue), kIOReturnSuccess);
        target = new ActionRecorder;
        target->queue = queue;
        action = target->makeAction(ActionRecorder_TimerOccurred_ID);
        ASSERT_EQ(IOTimerDispatchSource::Create(queue, &timer), kIOReturnSuccess);
        ASSERT_EQ(timer->SetHandler(action), kIOReturnSuccess);
    }

    void TearDown() override
    {
        OSSafeReleaseNULL(timer);
        OSSafeReleaseNULL(action);
        OSSafeReleaseNULL(target);
        OSSafeReleaseNULL(queue);
    }

    IODispatchQueue* queue = nullptr;
    ActionRecorder* target = nullptr;
    OSAction* action = nullptr;
    IOTimerDispatchSource* timer = nullptr;
};

} // namespace

TEST_F(TimerSourceTest, FiresAtTheDeadlineOnItsQueue)
{
    ASSERT_EQ(timer->WakeAtTime(0xC8, kStart + 1000, 0), kIOReturnSuccess);
    ASSERT_EQ(timer->SetEnable(true), kIOReturnSuccess);

    sim::Time::instance().advanceTo(kStart + 999);
    EXPECT_TRUE(target->events().empty());

    sim::Time::instance().advanceTo(kStart + 1000);
    auto events = target->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time, kStart + 1000);
    EXPECT_TRUE(events[0].onQueue);

    sim::Time::instance().advanceTicks(10'000); // one-shot: no second delivery
    EXPECT_EQ(target->events().size(), 1u);
}

TEST_F(TimerSourceTest, HandlerReArmsOnAGrid)
{
    target->onTimer = [this](uint64_t time) { timer->WakeAtTime(0, time + 500, 0); };
    timer->WakeAtTime(0, kStart + 500, 0);
    timer->SetEnable(true);

    sim::Time::instance().advanceTo(kStart + 1700);
    auto events = target->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, kStart + 500);
    EXPECT_EQ(events[1].time, kStart + 1000);
    EXPECT_EQ(events[2].time, kStart + 1500);
}

TEST_F(TimerSourceTest, AHeldBackDeliveryArrivesLateWithTheTimeItFired)
{
    uint64_t handledAt = 0;
    target->onTimer = [&](uint64_t time) {
        handledAt = sim::Time::instance().now();
        timer->WakeAtTime(0, time + 500, 0);
    };
    timer->WakeAtTime(0, kStart + 500, 0);
    timer->SetEnable(true);
    timer->DelayNextDelivery(300);

    sim::Time::instance().advanceTo(kStart + 799);
    EXPECT_TRUE(target->events().empty());
    sim::Time::instance().advanceTo(kStart + 800);
    ASSERT_EQ(target->events().size(), 1u);
    EXPECT_EQ(target->events()[0].time, kStart + 500);
    EXPECT_EQ(handledAt, kStart + 800);

    // Only that one delivery was held back.
    sim::Time::instance().advanceTo(kStart + 1000);
    ASSERT_EQ(target->events().size(), 2u);
    EXPECT_EQ(target->events()[1].time, kStart + 1000);
    EXPECT_EQ(handledAt, kStart + 1000);
}

TEST_F(TimerSourceTest, DisableDropsAHeldBackDelivery)
{
    timer->WakeAtTime(0, kStart + 100, 0);
    timer->SetEnable(true);
    timer->DelayNextDelivery(300);
    sim::Time::instance().advanceTo(kStart + 200);
    timer->SetEnable(false);
    timer->SetEnable(true);
    sim::Time::instance().advanceTo(kStart + 1000);
    EXPECT_TRUE(target->events().empty());
}

TEST_F(TimerSourceTest, DisableDropsThePendingWake)
{
    timer->WakeAtTime(0, kStart + 100, 0);
    timer->SetEnable(true);
    timer->SetEnable(false);
    sim::Time::instance().advanceTo(kStart + 200);
    EXPECT_TRUE(target->events().empty());

    // Enabling again does not bring the dropped wake back; a new wake fires.
    timer->SetEnable(true);
    sim::Time::instance().advanceTo(kStart + 300);
    EXPECT_TRUE(target->events().empty());
    timer->WakeAtTime(0, kStart + 400, 0);
    sim::Time::instance().advanceTo(kStart + 400);
    EXPECT_EQ(target->events().size(), 1u);
}

TEST_F(TimerSourceTest, WakeAskedForWhileDisabledWaitsForEnable)
{
    timer->WakeAtTime(0, kStart + 100, 0);
    sim::Time::instance().advanceTo(kStart + 50);
    timer->SetEnable(true);
    sim::Time::instance().advanceTo(kStart + 100);
    ASSERT_EQ(target->events().size(), 1u);
    EXPECT_EQ(target->events()[0].time, kStart + 100);
}

TEST_F(TimerSourceTest, NewWakeReplacesThePendingOne)
{
    timer->SetEnable(true);
    timer->WakeAtTime(0, kStart + 100, 0);
    timer->WakeAtTime(0, kStart + 300, 0);
    sim::Time::instance().advanceTo(kStart + 1000);
    auto events = target->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time, kStart + 300);
}

TEST_F(TimerSourceTest, ActionKeepsItsTargetAliveUntilSourceAndActionAreReleased)
{
    timer->WakeAtTime(0, kStart + 100, 0);
    timer->SetEnable(true);
    int freed = ActionRecorder::freed;
    int deliveries = ActionRecorder::deliveries;
    driverkit::WeakReference weak(target);
    OSSafeReleaseNULL(target); // the test's reference; the action still holds one

    EXPECT_TRUE(weak.alive());
    sim::Time::instance().advanceTo(kStart + 200);
    EXPECT_EQ(ActionRecorder::deliveries, deliveries + 1) << "the held target still gets its message";

    timer->Cancel(nullptr);
    OSSafeReleaseNULL(timer); // the source lets its handler go
    EXPECT_TRUE(weak.alive());
    OSSafeReleaseNULL(action);
    EXPECT_FALSE(weak.alive());
    EXPECT_EQ(ActionRecorder::freed, freed + 1);
}
