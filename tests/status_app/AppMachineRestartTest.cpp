// The status application while its machine is killed and started again:
// the real program on a private display, checked through screenshots.
#include "AppFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace apptest;
using machinetest::TestMachine;

// The unit list (the combo box), its text (inside the border, left of the
// arrow), and the channel row, relative to the panel.
const juce::Rectangle<int> kUnitRow { 160, 17, 95, 18 };
const juce::Rectangle<int> kUnitText { 163, 20, 66, 12 };
const juce::Rectangle<int> kChannelRow { 160, 53, 95, 18 };

// Pixels of an area that differ between two screenshots by more than the
// few levels by which the box's rounded edges vary from one drawing to the
// next.
int differingPixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) {
            const juce::Colour p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            count += std::abs(p.getRed() - q.getRed()) > 8 || std::abs(p.getGreen() - q.getGreen()) > 8
                    || std::abs(p.getBlue() - q.getBlue()) > 8
                ? 1
                : 0;
        }
    return count;
}

// Pixels of an area lighter than the panel's dark ground: drawn text, dimmed
// ("No VQX found.") or not.
int textPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += image.getPixelAt(x, y).getBrightness() > 0.25f ? 1 : 0;
    return count;
}

class AppMachineRestartTest : public AppTest { };

// With no unit the list reads "No VQX found." (dimmed) and the lamp is dark:
// the machine starts with the driver installed but no card, which shows
// what that looks like on this screen. A unit comes; the machine is killed:
// the application shows exactly that again. A machine starts on the same
// socket with two units: the application lists them by itself.
TEST_F(AppMachineRestartTest, ShowsNoUnitWhileTheMachineIsGoneAndListsItsUnitsWhenItIsBack)
{
    TestMachine machine(machinetest::MachineSetup({}, true));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    // A new window shows for a moment at the system's default size before
    // it takes its own.
    std::optional<juce::Rectangle<int>> window;
    ASSERT_TRUE(machinetest::waitUntil([&] {
        window = waitForWindow("VQX Status", 1s);
        return window && window->getWidth() == 280 && window->getHeight() == kMainWindowHeight;
    })) << "no main window";
    const juce::Point<int> lamp = window->getPosition() + kLampSample;
    const juce::Point<int> panel = window->getPosition() + juce::Point<int>(0, kMenuBarHeight);
    const juce::Rectangle<int> unitRow = kUnitRow + panel;
    const juce::Rectangle<int> unitText = kUnitText + panel;
    const juce::Rectangle<int> channelRow = kChannelRow + panel;
    const auto showsNoUnit = [&](const juce::Image& s) {
        return isDark(s.getPixelAt(lamp.x, lamp.y)) && textPixels(s, unitText) > 40
            && whitePixels(s, unitText) < 5 && textPixels(s, channelRow) == 0;
    };
    const auto listsUnits = [&](const juce::Image& s) {
        return isRedLamp(s.getPixelAt(lamp.x, lamp.y)) && whitePixels(s, unitText) > 20
            && whitePixels(s, channelRow) > 20;
    };
    // What the checks saw last, for a failure's message.
    const auto seen = [&] {
        const juce::Image s = display.screenshot();
        return "lamp " + s.getPixelAt(lamp.x, lamp.y).toDisplayString(false).toStdString()
            + ", unit list text " + std::to_string(textPixels(s, unitText)) + " (white "
            + std::to_string(whitePixels(s, unitText)) + "), channel row text " + std::to_string(textPixels(s, channelRow))
            + " (white " + std::to_string(whitePixels(s, channelRow)) + ")";
    };
    const juce::Image noUnit = waitForScreen(display, showsNoUnit);
    ASSERT_TRUE(noUnit.isValid()) << "no \"No VQX found.\" at the start: " << seen();

    ASSERT_EQ(machine.control("add", { "16" }).status, 0u);
    ASSERT_TRUE(waitForScreen(display, listsUnits).isValid()) << "the unit is not listed: " << seen();

    machine.stop(SIGKILL);
    const juce::Image gone = waitForScreen(display, showsNoUnit);
    ASSERT_TRUE(gone.isValid()) << "the killed machine's unit is still shown: " << seen();
    EXPECT_EQ(differingPixels(gone, noUnit, unitRow), 0) << "the unit list does not read \"No VQX found.\"";

    ASSERT_TRUE(machine.restart({ "16,guid=0x00A1B2C3D4E5F607", "8" }));
    const juce::Image back = waitForScreen(display, listsUnits);
    ASSERT_TRUE(back.isValid()) << "the new machine's units are not listed: " << seen();
    EXPECT_EQ(app.process().wait(0ms), std::nullopt) << "the application ended";
    EXPECT_EQ(app.quit(), 0);
}

} // namespace
