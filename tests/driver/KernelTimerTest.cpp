// The named interval timer on the mach clock.
#include <gtest/gtest.h>

#include <cstring>

#include "KernelTimer.h"
#include "SimTime.h"

namespace {

using Timer = com_tarvo_audio_VQXDriver_KernelTimer;

TEST(KernelTimerTest, NamesAreCutTo39Characters)
{
    // In a new timer the name starts empty. SetName keeps at most 39 characters, so the
    // 45-character name keeps only its first 39.
    sim::Time::instance().useSimulated();
    Timer timer;
    EXPECT_STREQ(timer.mName, "");
    timer.SetName("UserClient:StreamingTimer");
    EXPECT_STREQ(timer.mName, "UserClient:StreamingTimer");
    const std::string longName(45, 'x');
    timer.SetName(longName.c_str());
    EXPECT_EQ(std::strlen(timer.mName), 39u);
    EXPECT_EQ(std::string(timer.mName), longName.substr(0, 39));
}

TEST(KernelTimerTest, ElapsedTimeFollowsTheTimebase)
{
    const struct {
        uint32_t numer, denom;
        uint64_t startTicks, stopTicks, elapsedNs;
    } cases[] = {
        {1, 1, 1000, 1725, 725},
        {125, 3, 3000, 3024, 1000},
        // A stop before the start wraps in unsigned arithmetic.
        {1, 1, 500, 400, ~uint64_t(0) - 99},
    };
    // Elapsed nanoseconds are the tick difference times numer over denom: 24 ticks × 125/3 = 1000,
    // and 725 × 1/1 = 725. Stopping at 400 after starting at 500 gives 2^64 − 100.
    for (const auto& c : cases) {
        sim::Time::instance().useSimulated(c.numer, c.denom);
        Timer timer;
        timer.mStart = c.startTicks;
        timer.SetStopTime(c.stopTicks);
        EXPECT_EQ(timer.mStop, c.stopTicks);
        EXPECT_EQ(timer.mElapsedNs, c.elapsedNs) << c.numer << "/" << c.denom;
    }
}

TEST(KernelTimerTest, StartAndStopUseTheClock)
{
    // The simulated clock starts at 5000 ticks. A stop without a start measures from an mStart of
    // 0, which gives 5000.
    sim::Time::instance().useSimulated(1, 1, 5'000);
    Timer timer;
    timer.StopTiming(); // never started: measured from 0
    EXPECT_EQ(timer.mElapsedNs, 5'000u);

    timer.StartTiming();
    sim::Time::instance().advanceTicks(250);
    timer.StopTiming();
    EXPECT_EQ(timer.mStart, 5'000u);
    EXPECT_EQ(timer.mStop, 5'250u);
    EXPECT_EQ(timer.mElapsedNs, 250u);

    uint64_t uptime = 0;
    // The uptime is returned in raw ticks; it matches nanoseconds here only because the timebase
    // is 1/1.
    Tarvo_KernelTimer_GetUptime_ns(&uptime);
    EXPECT_EQ(uptime, 5'250u) << "ticks, not converted";
}

TEST(KernelTimerTest, InitGivesAZeroFilledInstanceItsTimebase)
{
    sim::Time::instance().useSimulated(125, 3);
    // Init is called on zeroed storage with no constructor run, and it must still fill the
    // timebase from the clock.
    alignas(Timer) unsigned char storage[sizeof(Timer)] = {};
    auto* timer = reinterpret_cast<Timer*>(storage);
    timer->Init();
    EXPECT_EQ(timer->mTimebase.numer, 125u);
    EXPECT_EQ(timer->mTimebase.denom, 3u);
}

} // namespace
