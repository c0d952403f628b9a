// One VQX Status per user: a second start with the same home folder ends at
// once and says why; a start with another home folder runs beside it. So it
// is where the settings folder cannot be written.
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

    StatusApp first(machine, display, home, true);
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
    // Its settings folder could be written and held the lock: it said
    // nothing of either.
    EXPECT_EQ(first.quit(), 0);
    EXPECT_EQ(first.process().output().find("will not be saved"), std::string::npos) << first.process().output();
    EXPECT_EQ(first.process().output().find("without its one-instance"), std::string::npos)
        << first.process().output();
    StatusApp again(machine, display, home);
    EXPECT_TRUE(again.process().waitForLine("Info has been received."));
}

// Where the settings folder cannot be written the lock goes to the user's
// runtime folder: one instance all the same, and the running one says once
// that its window settings will not be saved. A plain file where a folder
// must be stops every user, root too (permissions would not).
TEST_F(AppInstanceTest, OneInstancePerUserWhereTheSettingsFolderCannotBeWritten)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    const auto occurrences = [](const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    };

    for (const char* plainFile : { ".config", ".config/VQXStatus" }) {
        SCOPED_TRACE(plainFile);
        ASSERT_TRUE(home.getChildFile(".config").deleteRecursively());
        const juce::File blocker = home.getChildFile(plainFile);
        ASSERT_TRUE(blocker.getParentDirectory().createDirectory());
        ASSERT_TRUE(blocker.replaceWithText("not a folder"));

        StatusApp first(machine, display, home, true);
        ASSERT_TRUE(first.process().waitForLine("Info has been received."));
        ASSERT_TRUE(waitForMainWindow());

        StatusApp second(machine, display, home, true);
        EXPECT_EQ(second.process().wait(), 0) << "the second start did not end";
        EXPECT_NE(second.process().output().find("VQX Status is already running"), std::string::npos)
            << second.process().output();
        EXPECT_EQ(display.visibleWindows("VQX Status").size(), 1u);

        EXPECT_EQ(first.quit(), 0);
        EXPECT_EQ(occurrences(first.process().output(), "will not be saved"), 1) << first.process().output();

        // The lock goes with the first instance.
        StatusApp again(machine, display, home);
        EXPECT_TRUE(again.process().waitForLine("Info has been received."));
    }
}

} // namespace
