// A test of the whole status application: a private display with a window
// manager, a private home folder, and what a user does with the window (its
// title bar, its menus, its lamp). Every step waits for the state it needs
// (a window shown, a menu open, a menu closed) rather than for a time.
#pragma once

#include "AppHarness.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace apptest {

// The main window: its own menu bar above the 280 x 85 panel.
constexpr int kMenuBarHeight = 22;
constexpr int kMainWindowHeight = 85 + kMenuBarHeight;
// Where the program asks its main window to be on a first start: centred on
// the 1024 x 768 screen. The window manager puts the corner of its frame
// there (see `placedAt`).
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
// Where the pointer rests between actions: a screen corner no window covers.
const juce::Point<int> kPointerAtRest { 1020, 764 };
// How long a hand rests on a menu title before it presses, at the least.
constexpr std::chrono::milliseconds kHandRests { 200 };
// A spot of the panel with nothing on it, left of the lamp.
const juce::Point<int> kEmptyPanelSpot { 20, 70 + kMenuBarHeight };

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display.running())
            GTEST_SKIP() << "no virtual display with a window manager (Xvfb, openbox) on this machine";
        home = juce::File::createTempFile("home");
        ASSERT_TRUE(home.createDirectory());
    }
    void TearDown() override { home.deleteRecursively(); }

    // The bounds of a window's client area once the window manager shows it
    // and it has stopped moving (a window is created before it is placed).
    std::optional<juce::Rectangle<int>> waitForWindow(const std::string& title, std::chrono::milliseconds timeout = 20s)
    {
        std::optional<juce::Rectangle<int>> previous;
        std::optional<juce::Rectangle<int>> bounds;
        machinetest::waitUntil(
            [&] {
                previous = bounds;
                bounds = display.windowBounds(title);
                return bounds.has_value() && bounds == previous;
            },
            timeout);
        return bounds.has_value() && bounds == previous ? bounds : std::nullopt;
    }
    std::optional<juce::Rectangle<int>> waitForMainWindow() { return waitForWindow("VQX Status"); }
    // Waits until the window manager has given the focus to a window with this title.
    bool waitForFocus(const std::string& title, std::chrono::milliseconds timeout = 20s)
    {
        return machinetest::waitUntil([&] { return display.isFocused(title); }, timeout);
    }

    // Where the client area of a window lands that asked to be at `requested`:
    // the window manager puts the corner of its frame there, so the client
    // area lies the frame's left and top widths further on.
    juce::Point<int> placedAt(juce::Point<int> requested, const std::string& title = "VQX Status") const
    {
        const auto frame = display.frameOf(title);
        return frame ? requested + juce::Point<int>(frame->left, frame->top) : requested;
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

    // The menu (a popup window) shown over the screen at `point`, if any.
    std::optional<juce::Rectangle<int>> menuAt(juce::Point<int> point) const
    {
        for (const auto& popup : display.desktop().popups())
            if (popup.contains(point))
                return popup;
        return std::nullopt;
    }
    // Whether the menu last opened is still shown (a tooltip is a popup window too).
    bool openedMenuShown() const
    {
        const auto popups = display.desktop().popups();
        return std::find(popups.begin(), popups.end(), openedMenu) != popups.end();
    }

    // Opens a menu of the main window's menu bar as a hand does, with one
    // press on its title, whether or not the window has the focus or is on
    // top (the window manager gives it both on that press): the pointer
    // comes onto the title and rests there for `pointerRests`, the button
    // goes down (the menu opens on the press) and comes up once the menu
    // shows; true once it shows with `anyItem` drawn.
    bool openMenu(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> anyItem,
                  std::chrono::milliseconds pointerRests = 0ms)
    {
        const bool opened = menuBarAtRest(window) && pressMenuTitle(window, menu, anyItem, pointerRests);
        display.desktop().releaseButton();
        EXPECT_TRUE(opened) << "the menu did not open";
        return opened;
    }
    // Closes an open menu with a click on the panel beside it; true once it is gone.
    bool dismissMenu()
    {
        if (const auto main = display.windowBounds("VQX Status"))
            display.click(main->getX() + kEmptyPanelSpot.x, main->getY() + kEmptyPanelSpot.y);
        const bool closed = machinetest::waitUntil([&] { return !openedMenuShown(); }, 20s);
        EXPECT_TRUE(closed) << "the menu did not close";
        return closed;
    }

    // Chooses a menu item as a hand does: a click on the menu's title, then
    // the item (see `chooseItem`); true once the menu has taken the choice and closed.
    bool choose(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> item)
    {
        return openMenu(window, menu, item) && chooseItem(window, item);
    }
    // Chooses an item of the menu just opened: the pointer onto the item
    // until the menu highlights it, a click there; true once the menu has
    // taken the choice and closed.
    bool chooseItem(juce::Rectangle<int> window, juce::Point<int> item)
    {
        // A menu takes no choice in its first 250 ms (JUCE keeps the click
        // that opened it from choosing an item): that age is counted from
        // when the menu was seen, which is after it was made.
        const auto acceptsChoices = menuOpenedAt + std::chrono::milliseconds(300);
        machinetest::waitUntil([&] { return std::chrono::steady_clock::now() >= acceptsChoices; }, 1s);
        const juce::Point<int> at = window.getPosition() + item;
        const juce::Rectangle<int> row(openedMenu.getX() + 4, at.y - 6, openedMenu.getWidth() - 8, 12);
        const juce::Image before = display.screenshot();
        display.desktop().movePointer(at);
        const bool highlighted = waitForScreen(display, [&](const juce::Image& s) {
                                     return changedPixels(before, s, row) > row.getWidth() * row.getHeight() / 2;
                                 }).isValid();
        EXPECT_TRUE(highlighted) << "the item under the pointer was not highlighted";
        display.click(at.x, at.y);
        const bool taken = machinetest::waitUntil([&] { return !openedMenuShown(); }, 20s);
        EXPECT_TRUE(taken) << "the menu did not take the choice";
        // The hand moves on, off the window: a pointer resting on the panel
        // would bring up a tooltip over what the test looks at next.
        display.desktop().movePointer(kPointerAtRest);
        return taken;
    }
    // Chooses an item, then waits until what it does has happened; false when it does not.
    bool chooseUntil(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> item,
                     const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
    {
        return choose(window, menu, item) && machinetest::waitUntil(done, timeout);
    }

    // Whether the menu bar draws a title as open (or under the pointer): the
    // title's place is filled with JUCE's highlight colour for menu-bar items.
    static bool titleDrawnOpen(const juce::Image& shot, juce::Rectangle<int> window, juce::Point<int> title)
    {
        const juce::Colour open = juce::LookAndFeel_V4().findColour(juce::TextButton::buttonOnColourId);
        const juce::Rectangle<int> cell = juce::Rectangle<int>(40, 16).withCentre(window.getPosition() + title);
        int filled = 0;
        for (int y = cell.getY(); y < cell.getBottom(); ++y)
            for (int x = cell.getX(); x < cell.getRight(); ++x) {
                const juce::Colour c = shot.getPixelAt(x, y);
                filled += std::abs(c.getRed() - open.getRed()) <= 3 && std::abs(c.getGreen() - open.getGreen()) <= 3
                        && std::abs(c.getBlue() - open.getBlue()) <= 3
                    ? 1
                    : 0;
            }
        return filled > cell.getWidth() * cell.getHeight() / 3;
    }
    // The main window's menu bar is done with the menu before: the bar
    // learns that a menu has closed a moment after the menu has gone, and a
    // title pressed before then opens nothing. Until then it draws that
    // menu's title open.
    bool menuBarAtRest(juce::Rectangle<int> window)
    {
        const bool atRest = waitForScreen(display, [&](const juce::Image& s) {
                                for (const auto title : { kApplicationMenu, kOptionsMenu, kDriverMenu })
                                    if (titleDrawnOpen(s, window, title))
                                        return false;
                                return true;
                            }).isValid();
        EXPECT_TRUE(atRest) << "the menu bar still shows a menu open";
        return atRest;
    }
    // Presses button 1 on a menu's title as a hand does and holds it: the
    // pointer comes onto the title, where the menu bar of the active window
    // shows it, and rests there for `pointerRests` (a hand's moment at the
    // least) before the press; true once the menu is shown with `anyItem`
    // drawn. (The framework takes a pointer that arrives with the button
    // already down for a press: in a window under another, the menu would
    // open before the window manager has raised that window, and the raise
    // closes it again.)
    bool pressMenuTitle(juce::Rectangle<int> window, juce::Point<int> menu, juce::Point<int> anyItem,
                        std::chrono::milliseconds pointerRests)
    {
        const juce::Point<int> title = window.getPosition() + menu;
        display.desktop().movePointer(title);
        if (display.isFocused("VQX Status")) {
            const bool pointedAt = waitForScreen(display, [&](const juce::Image& s) {
                                       return titleDrawnOpen(s, window, menu);
                                   }).isValid();
            EXPECT_TRUE(pointedAt) << "the menu bar did not show the pointer over the title";
        }
        std::this_thread::sleep_for(std::max(pointerRests, kHandRests));
        display.desktop().pressButton(title);
        const juce::Point<int> item = window.getPosition() + anyItem;
        const juce::Rectangle<int> itemText(item.x - 20, item.y - 8, 60, 16);
        const bool opened = machinetest::waitUntil(
                                [&] {
                                    const auto shown = menuAt(item);
                                    openedMenu = shown.value_or(juce::Rectangle<int>());
                                    return shown.has_value();
                                },
                                20s)
            && waitForScreen(display, [&](const juce::Image& s) { return whitePixels(s, itemText) > 10; }).isValid();
        menuOpenedAt = std::chrono::steady_clock::now();
        return opened;
    }

    // Clicks the close button of the title bar the window manager draws
    // around a window; false when the window has none.
    bool closeThroughTitleBar(const std::string& title)
    {
        const auto button = display.closeButtonOf(title);
        if (!button)
            return false;
        display.click(button->getCentreX(), button->getCentreY());
        return true;
    }

    VirtualDisplay display;
    juce::File home;
    // The menu last opened: where it was shown, and when it was first seen.
    juce::Rectangle<int> openedMenu;
    std::chrono::steady_clock::time_point menuOpenedAt;
};

} // namespace apptest
