// One VQX Status per user: a second start with the same home folder ends at
// once and says why; a start with another home folder runs beside it.
#include "AppFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace apptest;
using machinetest::TestMachine;

class AppInstanceTest : public AppTest {
protected:
    void TearDown() override
    {
        otherHome.deleteRecursively();
        AppTest::TearDown();
    }
    juce::File otherHome = juce::File::createTempFile("home");
};

TEST_F(AppInstanceTest, ASecondStartOfTheSameUserEndsAndSaysWhyAnotherUserStarts)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    ASSERT_TRUE(otherHome.createDirectory());

    StatusApp first(machine, display, home);
    ASSERT_TRUE(first.process().waitForLine("Info has been received."));
    ASSERT_TRUE(waitForMainWindow());

    StatusApp second(machine, display, home, true);
    EXPECT_EQ(second.process().wait(), 0);
    EXPECT_NE(second.process().output().find("VQX Status is already running"), std::string::npos)
        << second.process().output();
    EXPECT_EQ(second.process().output().find("Info has been received."), std::string::npos) << "it made no window";
    EXPECT_EQ(display.visibleWindows("VQX Status").size(), 1u);
    // A window, however short-lived, would have written its settings on the
    // way out; the first instance writes them only when it quits.
    EXPECT_FALSE(settingsFileIn(home).exists()) << "the second start built a main window";

    // Another home folder is another user's instance: it runs.
    StatusApp other(machine, display, otherHome, true);
    EXPECT_TRUE(other.process().waitForLine("Info has been received."));
    EXPECT_TRUE(machinetest::waitUntil([&] { return display.visibleWindows("VQX Status").size() == 2; }, 10s));
    EXPECT_EQ(other.quit(), 0);

    // The lock goes with the first instance: the same user can start again.
    EXPECT_EQ(first.quit(), 0);
    StatusApp again(machine, display, home);
    EXPECT_TRUE(again.process().waitForLine("Info has been received."));
}

} // namespace
