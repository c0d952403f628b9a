// A test of the whole status application: a private display, a private home
// folder, and what a user does with the window (its menus, its lamp).
#pragma once

#include "AppHarness.h"

#include <gtest/gtest.h>

namespace apptest {

// The main window: its own menu bar above the 280 x 85 panel.
constexpr int kMenuBarHeight = 22;
constexpr int kMainWindowHeight = 85 + kMenuBarHeight;
const juce::Point<int> kCentredMainWindow(1024 / 2 - 280 / 2, 768 / 2 - kMainWindowHeight / 2);

// Menu-bar titles and popup items, relative to the main window.
const juce::Point<int> kApplicationMenu { 48, 11 };
const juce::Point<int> kOptionsMenu { 133, 11 };
const juce::Point<int> kDriverMenu { 203, 11 };
const juce::Point<int> kAboutItem { 80, 35 };
const juce::Point<int> kAlwaysOnTopItem { 170, 34 };
const juce::Point<int> kLowLatencyItem { 170, 57 };
const juce::Point<int> kRegisterItem { 228, 35 };
const juce::Point<int> kDeregisterItem { 228, 58 };
const juce::Point<int> kResetTimingItem { 228, 81 };

// Below the lamp's highlight, where its colour shows plainly (panel + menu bar).
const juce::Point<int> kLampSample { 64, 40 + kMenuBarHeight };

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display.running())
            GTEST_SKIP() << "no virtual display (Xvfb) on this machine";
        home = juce::File::createTempFile("home");
        ASSERT_TRUE(home.createDirectory());
    }
    void TearDown() override { home.deleteRecursively(); }

    // The bounds of a window once it is shown and has stopped moving: a
    // window is created before it is placed.
    std::optional<juce::Rectangle<int>> waitForWindow(const std::string& title, std::chrono::milliseconds timeout = 10s)
    {
        std::optional<juce::Rectangle<int>> previous;
        std::optional<juce::Rectangle<int>> bounds;
        machinetest::waitUntil(
            [&] {
                const auto shown = display.visibleWindows(title);
                previous = bounds;
                bounds = shown.empty() ? std::nullopt : std::optional<juce::Rectangle<int>>(shown.front());
                return bounds.has_value() && bounds == previous;
            },
            timeout);
        return bounds.has_value() && bounds == previous ? bounds : std::nullopt;
    }

    juce::Colour lampColour(juce::Point<int> window) const
    {
        return display.screenshot().getPixelAt(window.x + kLampSample.x, window.y + kLampSample.y);
    }
    bool lampShowsUnits(juce::Point<int> window) const
    {
        const juce::Colour c = lampColour(window);
        return isRedLamp(c) || isGreenLamp(c);
    }

    // Opens a menu of the main window's menu bar and waits until it shows.
    // The menu bar answers only while the window has the focus, which with no
    // window manager nothing gives it: the test does. A click that races the
    // focus change can go unanswered, so an unopened menu is clicked again,
    // after a click outside closes whatever a slow first click left half open
    // (a second click on the bar would close a menu still on its way).
    void openMenu(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> anyItem)
    {
        const juce::Rectangle<int> itemText(window.getX() + anyItem.x - 20, window.getY() + anyItem.y - 8, 60, 16);
        bool opened = false;
        for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
            if (attempt > 0)
                dismissMenu();
            display.focusWindow("VQX Status");
            display.click(window.getX() + menu.x, window.getY() + menu.y);
            opened = waitForScreen(display, [&](const juce::Image& s) { return whitePixels(s, itemText) > 10; }, 3s)
                         .isValid();
        }
        EXPECT_TRUE(opened) << "the menu did not open";
    }
    // Closes an open menu by clicking outside every window.
    void dismissMenu() const { display.click(10, 750); }

    // Opens a menu and clicks one of its items.
    void choose(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> item)
    {
        openMenu(window, menu, item);
        display.click(window.getX() + item.x, window.getY() + item.y);
    }
    // Chooses an item until what it does has happened, as a user clicks again
    // when a click is lost (a click that races the popup's own focus checks
    // can be, with no window manager); false when it never happens.
    bool chooseUntil(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> item,
                     const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            choose(window, menu, item);
            if (machinetest::waitUntil(done, 3s))
                return true;
            dismissMenu(); // a menu the click left open
        }
        return false;
    }

    VirtualDisplay display;
    juce::File home;
};

} // namespace apptest
