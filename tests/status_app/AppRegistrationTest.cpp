// The status application registers its driver extension as a user meets it:
// at first start, through its menus, and across versions.
#include "AppHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace apptest;
using machinetest::MachineSetup;
using machinetest::TestMachine;

// The panel lies below the window's own menu bar.
constexpr int kMenuBarHeight = 22;
const juce::Point<int> kLampSample { 64, 40 + kMenuBarHeight };
// Menu-bar items and their popup items, relative to the main window.
const juce::Point<int> kApplicationMenu { 48, 11 };
const juce::Point<int> kDriverMenu { 203, 11 };
const juce::Point<int> kDeregisterItem { 228, 58 };
const juce::Point<int> kAboutItem { 80, 35 };

class AppRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display.running())
            GTEST_SKIP() << "no virtual display (Xvfb) on this machine";
        home = juce::File::createTempFile("home");
        ASSERT_TRUE(home.createDirectory());
    }
    void TearDown() override { home.deleteRecursively(); }

    std::optional<juce::Rectangle<int>> waitForWindow(const std::string& title, std::chrono::milliseconds timeout = 10s)
    {
        std::optional<juce::Rectangle<int>> bounds;
        machinetest::waitUntil([&] { return (bounds = display.windowBounds(title)).has_value(); }, timeout);
        return bounds;
    }

    bool lampShowsUnits(juce::Point<int> window)
    {
        const juce::Colour c = display.screenshot().getPixelAt(window.x + kLampSample.x, window.y + kLampSample.y);
        return isRedLamp(c) || isGreenLamp(c);
    }

    // Opens a menu of the window's menu bar and, once it shows, clicks an item.
    void choose(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> item)
    {
        display.click(window.getX() + menu.x, window.getY() + menu.y);
        const juce::Rectangle<int> itemText(window.getX() + item.x - 20, window.getY() + item.y - 8, 60, 16);
        EXPECT_TRUE(waitForScreen(display, [&](const juce::Image& s) { return whitePixels(s, itemText) > 10; }, 5s).isValid())
            << "the menu did not open";
        display.click(window.getX() + item.x, window.getY() + item.y);
    }

    std::string installedVersions(TestMachine& machine)
    {
        return machine.run("extension_requester", { "properties", VQX_DEXT_IDENTIFIER }).second;
    }

    VirtualDisplay display;
    juce::File home;
};

TEST_F(AppRegistrationTest, FirstStartRegistersTheDriverAndDeregisterRemovesIt)
{
    TestMachine machine(MachineSetup({ "16", "8" }, false));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));

    const auto registration = waitForWindow("VQX Driver Registration");
    ASSERT_TRUE(registration.has_value()) << "no registration window";
    const auto main = waitForWindow("VQX Status");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); })) << "no units after registration";
    EXPECT_NE(installedVersions(machine).find("2.0.0"), std::string::npos);
    const juce::Image shot = display.screenshot();
    EXPECT_GT(whitePixels(shot, juce::Rectangle<int>(25, 25, 250, 150) + registration->getPosition()), 100)
        << "no status text in the registration window";

    // "Deregister..." through the menu bar, with the pointer.
    choose(*main, kDriverMenu, kDeregisterItem);
    EXPECT_TRUE(machinetest::waitUntil([&] { return !lampShowsUnits(main->getPosition()); })) << "units still listed";
    EXPECT_TRUE(machinetest::waitUntil([&] { return installedVersions(machine).find("2.0.0") == std::string::npos; }));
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
    // with its title text and logo drawn.
    const auto main = waitForWindow("VQX Status");
    ASSERT_TRUE(main.has_value());
    choose(*main, kApplicationMenu, kAboutItem);
    const juce::Rectangle<int> titleText(512 - 100, 384 - 150 + 144, 200, 30);
    const juce::Image shot = waitForScreen(display, [&](const juce::Image& s) { return whitePixels(s, titleText) > 100; });
    EXPECT_TRUE(shot.isValid()) << "no about box";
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
