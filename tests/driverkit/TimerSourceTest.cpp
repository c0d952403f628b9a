// Timer sources on simulated time: a wake fires at its deadline on the
// source's queue (on the queue's thread, never at once on the clock's), can
// be re-armed from its handler, and is dropped by a disable or replaced by a
// newer wake; a wake on no clock is refused, and a source released while
// armed, without its cancel, is a fault. The action keeps its target alive.
#include <gtest/gtest.h>

#include <DriverKitStandIn/WeakReference.h>

#include <string>

#include "ActionRecorder.h"
#include "FaultCapture.h"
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
        if (timer) {
            timer->Cancel(nullptr);
        }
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
    ASSERT_EQ(timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 1000, 0), kIOReturnSuccess);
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

// Unlike an interrupt's, a timer's action never runs at once on the clock's
// thread (here the test's own, which advances the clock), not even while its
// queue is idle: it waits its turn on the queue's thread, whether it is
// delivered as the wake fires or held back.
TEST_F(TimerSourceTest, TheActionRunsOnTheQueuesThreadEvenWhenTheQueueIsIdle)
{
    __block std::thread::id queueThread;
    queue->DispatchAsync(^{ queueThread = std::this_thread::get_id(); });
    sim::Time::instance().waitIdle();
    ASSERT_NE(queueThread, std::this_thread::get_id());
    ASSERT_EQ(timer->SetEnable(true), kIOReturnSuccess);
    for (const uint64_t heldBack : { uint64_t(0), uint64_t(300) }) {
        SCOPED_TRACE(heldBack ? "held back" : "as the wake fires");
        const size_t before = target->events().size();
        const uint64_t deadline = sim::Time::instance().now() + 100;
        ASSERT_EQ(timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, deadline, 0), kIOReturnSuccess);
        timer->DelayNextDelivery(heldBack);
        sim::Time::instance().advanceTo(deadline + heldBack);
        const auto events = target->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().thread, queueThread);
    }
}

TEST_F(TimerSourceTest, HandlerReArmsOnAGrid)
{
    target->onTimer = [this](uint64_t time) { timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, time + 500, 0); };
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 500, 0);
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
        timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, time + 500, 0);
    };
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 500, 0);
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
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0);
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
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0);
    timer->SetEnable(true);
    timer->SetEnable(false);
    sim::Time::instance().advanceTo(kStart + 200);
    EXPECT_TRUE(target->events().empty());

    // Enabling again does not bring the dropped wake back; a new wake fires.
    timer->SetEnable(true);
    sim::Time::instance().advanceTo(kStart + 300);
    EXPECT_TRUE(target->events().empty());
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 400, 0);
    sim::Time::instance().advanceTo(kStart + 400);
    EXPECT_EQ(target->events().size(), 1u);
}

TEST_F(TimerSourceTest, WakeAskedForWhileDisabledWaitsForEnable)
{
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0);
    sim::Time::instance().advanceTo(kStart + 50);
    timer->SetEnable(true);
    sim::Time::instance().advanceTo(kStart + 100);
    ASSERT_EQ(target->events().size(), 1u);
    EXPECT_EQ(target->events()[0].time, kStart + 100);
}

TEST_F(TimerSourceTest, NewWakeReplacesThePendingOne)
{
    timer->SetEnable(true);
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0);
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 300, 0);
    sim::Time::instance().advanceTo(kStart + 1000);
    auto events = target->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time, kStart + 300);
}

TEST_F(TimerSourceTest, ActionKeepsItsTargetAliveUntilSourceAndActionAreReleased)
{
    timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0);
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

TEST_F(TimerSourceTest, AWakeOnNoClockIsRefusedAndLeavesThePendingOne)
{
    ASSERT_EQ(timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 300, 0), kIOReturnSuccess);
    ASSERT_EQ(timer->SetEnable(true), kIOReturnSuccess);
    for (uint64_t options : {uint64_t(0), uint64_t(1), uint64_t(0xC7), uint64_t(0x1C8)}) {
        EXPECT_EQ(timer->WakeAtTime(options, kStart + 100, 0), kIOReturnBadArgument) << options;
    }
    sim::Time::instance().advanceTo(kStart + 1000);
    auto events = target->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time, kStart + 300);
}

// How a source is left before its last release; only an armed one that was
// not cancelled is a fault.
struct ReleaseCase {
    const char* name;
    bool wake;
    bool enable;
    bool fire;
    bool cancel;
    bool fault;
};

class TimerSourceReleaseTest : public TimerSourceTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(TimerSourceReleaseTest, OnlyAnArmedSourceReleasedWithoutCancelIsAFault)
{
    const ReleaseCase& c = GetParam();
    if (c.wake) {
        ASSERT_EQ(timer->WakeAtTime(kIOTimerClockMachAbsoluteTime, kStart + 100, 0), kIOReturnSuccess);
    }
    if (c.enable) {
        ASSERT_EQ(timer->SetEnable(true), kIOReturnSuccess);
    }
    if (c.fire) {
        sim::Time::instance().advanceTo(kStart + 100);
        ASSERT_EQ(target->events().size(), 1u);
    }
    if (c.cancel) {
        ASSERT_EQ(timer->Cancel(nullptr), kIOReturnSuccess);
    }
    const auto faults = faultsDuring([&] { OSSafeReleaseNULL(timer); });

    if (c.fault) {
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find("IOTimerDispatchSource"), std::string::npos) << faults[0];
    } else {
        EXPECT_TRUE(faults.empty()) << faults.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, TimerSourceReleaseTest,
    ::testing::Values(ReleaseCase{"ArmedAndEnabled", true, true, false, false, true},
                      ReleaseCase{"ArmedAndCancelled", true, true, false, true, false},
                      ReleaseCase{"ArmedWhileDisabled", true, false, false, false, false},
                      ReleaseCase{"WakeAlreadyFired", true, true, true, false, false},
                      ReleaseCase{"EnabledWithoutWake", false, true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });
