// The main window's menus, used with the pointer: each opens on the first
// press on its title however long the window has been idle, the Options
// ticks follow their flags, at most one secondary window is open at a time,
// and "Reset Timing" reaches every unit.
#include "AppFixture.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace apptest;
using machinetest::MachineSetup;
using machinetest::TestMachine;

// Where an item's tick is drawn, relative to the main window.
juce::Rectangle<int> tickOf(juce::Point<int> item) { return { 100, item.y - 7, 12, 14 }; }

class AppMenuTest : public AppTest {
protected:
    // The about window: the one shown window without a title.
    std::vector<juce::Rectangle<int>> aboutWindows() const { return display.visibleWindows(""); }

    bool ticked(juce::Rectangle<int> window, juce::Point<int> item) const
    {
        return whitePixels(display.screenshot(), tickOf(item) + window.getPosition()) > 5;
    }
};

// The window is given the focus once; then each menu is opened with one
// press on its title after the pointer has rested there, with nothing on
// the window changing, for four seconds (the framework drops the paint
// buffer of a window idle for three, and the paint that makes a new one
// must not close the menu the press opened), and an item is chosen from
// the last.
TEST_F(AppMenuTest, EachMenuOpensOnTheFirstPressAfterTheWindowWasIdle)
{
    TestMachine machine(MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    const juce::File preferences = preferencesFileIn(home);
    ASSERT_TRUE(machinetest::waitUntil([&] { return preferences.loadFileAsString().contains("ENABLED=\"1\""); }));
    ASSERT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); }));
    ASSERT_TRUE(display.focusWindow("VQX Status"));

    constexpr auto idle = 4s;
    for (const auto& [name, title, item] : { std::tuple { "VQX Status", kApplicationMenu, kAboutItem },
                                             std::tuple { "Driver", kDriverMenu, kResetTimingItem } }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(openMenu(*main, title, item, idle));
        ASSERT_TRUE(dismissMenu());
    }
    ASSERT_TRUE(openMenu(*main, kOptionsMenu, kLowLatencyItem, idle));
    EXPECT_TRUE(chooseItem(*main, kLowLatencyItem));
    EXPECT_TRUE(machinetest::waitUntil([&] { return preferences.loadFileAsString().contains("ENABLED=\"0\""); }));
    // The focus is the main window's again once the menu has gone. (JUCE
    // gives the focus to a menu's window when it is pressed; when that
    // window goes, the focus falls to the root for a moment and the window
    // manager hands it back.)
    EXPECT_TRUE(waitForFocus("VQX Status")) << "the main window did not get the focus back";
    EXPECT_EQ(app.quit(), 0);
}

TEST_F(AppMenuTest, OptionsTicksFollowTheirFlags)
{
    TestMachine machine(MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    const juce::File preferences = preferencesFileIn(home);
    ASSERT_TRUE(machinetest::waitUntil([&] { return preferences.loadFileAsString().contains("ENABLED=\"1\""); }));

    ASSERT_TRUE(openMenu(*main, kOptionsMenu, kAlwaysOnTopItem));
    EXPECT_TRUE(ticked(*main, kLowLatencyItem));
    EXPECT_FALSE(ticked(*main, kAlwaysOnTopItem));
    ASSERT_TRUE(dismissMenu());

    // The low-latency flag is written at once, not only at exit.
    EXPECT_TRUE(chooseUntil(*main, kOptionsMenu, kLowLatencyItem,
                            [&] { return preferences.loadFileAsString().contains("ENABLED=\"0\""); }));
    // Always on top: the window manager keeps the window above the others.
    EXPECT_FALSE(display.isKeptAbove("VQX Status"));
    EXPECT_TRUE(chooseUntil(*main, kOptionsMenu, kAlwaysOnTopItem, [&] { return display.isKeptAbove("VQX Status"); }))
        << "the window is not kept above the others";
    // A window kept on top is made anew, where the old one was.
    main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());

    ASSERT_TRUE(openMenu(*main, kOptionsMenu, kAlwaysOnTopItem));
    EXPECT_FALSE(ticked(*main, kLowLatencyItem));
    EXPECT_TRUE(ticked(*main, kAlwaysOnTopItem));
    ASSERT_TRUE(dismissMenu());

    EXPECT_EQ(app.quit(), 0);
    EXPECT_TRUE(preferences.loadFileAsString().contains("ENABLED=\"0\""));
    EXPECT_TRUE(settingsFileIn(home).loadFileAsString().contains("name=\"alwaysOnTop\" val=\"1\""));
}

TEST_F(AppMenuTest, OneSecondaryWindowAtATime)
{
    TestMachine machine(MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); }));

    // The about box, twice: still one. It opens over the main window, so it is
    // first dragged by its title bar to the top left corner.
    ASSERT_TRUE(chooseUntil(*main, kApplicationMenu, kAboutItem, [&] { return aboutWindows().size() == 1; }));
    const auto opened = waitForWindow("");
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(display.drag(opened->getPosition() + juce::Point<int>(100, 10), { 100, 10 }, [&] {
        const auto about = aboutWindows();
        return about.size() == 1 && about.front().getBottom() < main->getY();
    })) << "the about box did not move";
    ASSERT_TRUE(choose(*main, kApplicationMenu, kAboutItem));
    // The command brings the open box to the front: the focus goes to it.
    EXPECT_TRUE(waitForFocus("")) << "the about box did not come to the front";
    EXPECT_EQ(aboutWindows().size(), 1u);

    // "Deregister..." while the about box is open: the request goes out (the
    // units leave) but no registration window opens.
    EXPECT_TRUE(chooseUntil(*main, kDriverMenu, kDeregisterItem, [&] { return !lampShowsUnits(main->getPosition()); }));
    EXPECT_FALSE(display.windowBounds("VQX Driver Registration").has_value());
    EXPECT_EQ(aboutWindows().size(), 1u);

    // Its close button empties the slot: the next "Register..." opens the
    // registration window, and "About" then only brings that to the front.
    const juce::Rectangle<int> about = aboutWindows().front();
    display.click(about.getRight() - 18, about.getY() + 13);
    ASSERT_TRUE(machinetest::waitUntil([&] { return aboutWindows().empty(); })) << "the about box did not close";
    EXPECT_TRUE(chooseUntil(*main, kDriverMenu, kRegisterItem,
                            [&] { return display.windowBounds("VQX Driver Registration").has_value(); }));
    EXPECT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); })) << "not registered again";
    ASSERT_TRUE(choose(*main, kApplicationMenu, kAboutItem));
    EXPECT_TRUE(waitForFocus("VQX Driver Registration")) << "the registration window did not come to the front";
    EXPECT_TRUE(aboutWindows().empty());
    EXPECT_EQ(app.quit(), 0);
}

// "Reset Timing" asks every unit for one streaming reset, which no reset
// counter counts: the streaming programs see their streams restart and the
// panel shows no error.
TEST_F(AppMenuTest, ResetTimingResetsEveryUnit)
{
    TestMachine machine(MachineSetup({ "16", "8" }));
    ASSERT_TRUE(machine.running());
    auto first = machine.start("streaming_client", { "-u", "0", "-n", "2", "-H" });
    auto second = machine.start("streaming_client", { "-u", "1", "-n", "2", "-H" });
    ASSERT_TRUE(first->waitForLine("streaming"));
    ASSERT_TRUE(second->waitForLine("streaming"));

    StatusApp app(machine, display, home);
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); }));

    ASSERT_TRUE(choose(*main, kDriverMenu, kResetTimingItem));
    EXPECT_TRUE(first->waitForLine("restarted", 10s)) << "unit 0 was not reset";
    EXPECT_TRUE(second->waitForLine("restarted", 10s)) << "unit 1 was not reset";
    EXPECT_FALSE(machinetest::waitUntil([&] { return isDark(lampColour(main->getPosition())); }, 1500ms))
        << "the reset showed as an error";
    EXPECT_EQ(app.quit(), 0);
}

} // namespace
