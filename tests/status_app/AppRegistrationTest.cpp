// The status application registers its driver extension as a user meets it:
// at first start, through its menus, and across versions.
#include "AppFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace apptest;
using machinetest::MachineSetup;
using machinetest::TestMachine;

class AppRegistrationTest : public AppTest {
protected:
    std::string installedVersions(TestMachine& machine)
    {
        return machine.run("extension_requester", { "properties", VQX_DEXT_IDENTIFIER }).second;
    }

};

TEST_F(AppRegistrationTest, FirstStartRegistersTheDriverAndDeregisterRemovesIt)
{
    TestMachine machine(MachineSetup({ "16", "8" }, false));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));

    const auto registration = waitForWindow("VQX Driver Registration");
    ASSERT_TRUE(registration.has_value()) << "no registration window";
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); })) << "no units after registration";
    EXPECT_NE(installedVersions(machine).find("2.0.0"), std::string::npos);
    const juce::Image shot = display.screenshot();
    EXPECT_GT(whitePixels(shot, juce::Rectangle<int>(25, 25, 250, 150) + registration->getPosition()), 100)
        << "no status text in the registration window";

    // "Deregister..." through the menu bar, with the pointer.
    EXPECT_TRUE(chooseUntil(*main, kDriverMenu, kDeregisterItem, [&] { return !lampShowsUnits(main->getPosition()); }))
        << "units still listed";
    EXPECT_TRUE(machinetest::waitUntil([&] { return installedVersions(machine).find("2.0.0") == std::string::npos; }));
    EXPECT_EQ(app.quit(), 0);
}

// The registration window closes through the close button of its title bar,
// which empties the one slot for a secondary window: the about box can then
// be opened.
TEST_F(AppRegistrationTest, TheRegistrationWindowClosesAndTheAboutBoxOpensAfterIt)
{
    TestMachine machine(MachineSetup({ "8" }, false));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    ASSERT_TRUE(waitForWindow("VQX Driver Registration").has_value()) << "no registration window";
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());

    ASSERT_TRUE(closeThroughTitleBar("VQX Driver Registration")) << "no close button";
    EXPECT_TRUE(machinetest::waitUntil([&] { return display.visibleWindows("VQX Driver Registration").empty(); }))
        << "the registration window did not close";
    EXPECT_TRUE(chooseUntil(*main, kApplicationMenu, kAboutItem, [&] { return display.visibleWindows("").size() == 1; }))
        << "no about box";
    EXPECT_EQ(app.quit(), 0);
}

TEST_F(AppRegistrationTest, TheSameVersionInstalledIsNotRegisteredAgain)
{
    TestMachine machine(MachineSetup({ "8" }, true));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));
    EXPECT_FALSE(waitForWindow("VQX Driver Registration", 1500ms).has_value());

    // "About VQX Status" from the application menu: the about box, centred,
    // with its title text drawn.
    const auto main = waitForMainWindow();
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(chooseUntil(*main, kApplicationMenu, kAboutItem, [&] { return display.visibleWindows("").size() == 1; }))
        << "no about box";
    const auto about = waitForWindow("");
    ASSERT_TRUE(about.has_value());
    EXPECT_EQ(about->getCentre(), juce::Point<int>(512, 384));
    // The content is the box's lower 300 pixels; the title text lies at (104, 144) in it.
    const juce::Rectangle<int> titleText(about->getX() + 104, about->getBottom() - 300 + 144, 200, 30);
    EXPECT_TRUE(waitForScreen(display, [&](const juce::Image& s) { return whitePixels(s, titleText) > 100; }).isValid())
        << "no title text in the about box";
    EXPECT_EQ(app.quit(), 0);
}

TEST_F(AppRegistrationTest, AnOlderInstalledVersionIsUpgraded)
{
    TestMachine machine(MachineSetup({ "8" }, false));
    ASSERT_TRUE(machine.running());
    const std::string older = machinetest::makeApplication(machine.folder(), "Older.app", "1.9.0", "1");
    ASSERT_EQ(machine.run("extension_requester", { "activate", VQX_DEXT_IDENTIFIER, older }).first, 0);
    ASSERT_NE(installedVersions(machine).find("1.9.0"), std::string::npos);

    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));
    EXPECT_TRUE(waitForWindow("VQX Driver Registration").has_value());
    EXPECT_TRUE(machinetest::waitUntil([&] { return installedVersions(machine).find("2.0.0") != std::string::npos; }));
    EXPECT_EQ(app.quit(), 0);
}

} // namespace
