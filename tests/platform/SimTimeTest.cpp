#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "SimTime.h"

namespace {

class SimTimeTest : public ::testing::Test {
protected:
    void SetUp() override { time().useSimulated(1, 1, 1000); }
    static sim::Time& time() { return sim::Time::instance(); }
};

TEST_F(SimTimeTest, EventsRunInDeadlineOrderThenSchedulingOrder)
{
    std::vector<int> order;
    std::vector<uint64_t> seenAt;
    auto note = [&](int tag) {
        return [&, tag] {
            order.push_back(tag);
            seenAt.push_back(time().now());
        };
    };
    time().scheduleAt(1300, note(3));
    time().scheduleAt(1100, note(1));
    time().scheduleAt(1200, note(2));
    time().scheduleAt(1200, note(22)); // same deadline: after the earlier-scheduled one
    auto dropped = time().scheduleAt(1150, note(99));
    time().cancel(dropped);

    time().advanceTo(1250);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 22 }));
    EXPECT_EQ(seenAt, (std::vector<uint64_t> { 1100, 1200, 1200 })) << "time stands at each event's deadline";
    EXPECT_EQ(time().now(), 1250u);
    time().advanceTicks(50);
    EXPECT_EQ(order.back(), 3);
}

TEST_F(SimTimeTest, EventScheduledByAnEventRunsInTheSameAdvanceWhenDue)
{
    std::vector<uint64_t> runs;
    std::function<void()> tick = [&] {
        runs.push_back(time().now());
        if (runs.size() < 3)
            time().scheduleAt(time().now() + 10, tick);
    };
    time().scheduleAt(1010, tick);
    time().advanceTo(1100);
    EXPECT_EQ(runs, (std::vector<uint64_t> { 1010, 1020, 1030 }));
}

// A repeating event runs at each deadline it returns and keeps its id, so it
// can be cancelled between runs; each time it goes back it is ordered after
// what was scheduled before, as an event scheduled anew would be.
TEST_F(SimTimeTest, RepeatingEventRunsAtTheDeadlinesItReturnsUnderOneId)
{
    std::vector<std::string> order;
    auto repeating = time().scheduleRepeating(1010, [&]() -> std::optional<uint64_t> {
        order.push_back("repeat@" + std::to_string(time().now()));
        return time().now() + 10;
    });
    time().scheduleAt(1020, [&] { order.push_back("once@1020"); });
    time().advanceTo(1030);
    time().cancel(repeating);
    time().advanceTo(1100);
    EXPECT_EQ(order, (std::vector<std::string> { "repeat@1010", "once@1020", "repeat@1020", "repeat@1030" }));
}

TEST_F(SimTimeTest, RepeatingEventCancelledDuringItsRunRunsNoMore)
{
    int runs = 0;
    sim::Time::EventId id = 0;
    id = time().scheduleRepeating(1010, [&]() -> std::optional<uint64_t> {
        if (++runs == 2)
            time().cancel(id);
        return time().now() + 10;
    });
    time().advanceTo(1100);
    EXPECT_EQ(runs, 2);
}

// Switching the clock's mode drops every event, the one that is running
// included: a repeating event that switches it from inside its run is let go
// when the run ends, not carried into the new schedule, whichever way it
// switches. (One way round the real-time thread runs the event; the test
// waits, within bounds, for that run to let it go.)
TEST_F(SimTimeTest, ARepeatingEventThatSwitchesTheClockIsNotCarriedIntoTheNewSchedule)
{
    for (const bool toRealTime : { true, false }) {
        SCOPED_TRACE(toRealTime ? "from simulated to real time" : "from real time to simulated");
        if (toRealTime)
            time().useSimulated(1, 1, 1000);
        else
            time().useRealTime();
        std::atomic<int> runs { 0 };
        auto captured = std::make_shared<int>(0);
        const std::weak_ptr<int> event = captured;
        time().scheduleRepeating(time().now(), [&runs, toRealTime, captured]() -> std::optional<uint64_t> {
            if (++runs > 1)
                return std::nullopt; // carried over after all: ends after this run
            if (toRealTime)
                time().useRealTime();
            else
                time().useSimulated(1, 1, 1000);
            return time().now(); // due at once in the schedule that keeps it
        });
        captured.reset();
        if (toRealTime)
            time().advanceTicks(0);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!event.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(event.expired()) << "the event went on into the new schedule";
        if (time().isSimulated())
            time().advanceTicks(1000);
        EXPECT_EQ(runs.load(), 1);
        time().useSimulated(1, 1, 1000);
    }
}

TEST_F(SimTimeTest, DelayMovesTimeWithoutFiringEvents)
{
    bool fired = false;
    time().scheduleAt(1005, [&] { fired = true; });
    time().delayMicroseconds(1);
    EXPECT_EQ(time().now(), 2000u);
    EXPECT_FALSE(fired);
    time().advanceTicks(0);
    EXPECT_TRUE(fired);
}

TEST_F(SimTimeTest, TimebaseConvertsBothWays)
{
    time().useSimulated(125, 3, 0);
    EXPECT_EQ(time().ticksFromNanoseconds(1'000'000'000), 24'000'000u);
    EXPECT_EQ(time().nanosecondsFromTicks(24'000'000), 1'000'000'000u);
}

} // namespace
