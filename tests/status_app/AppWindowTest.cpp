// The status application as a user sees it: the real program in a real
// window on a private display, against a machine with virtual units, checked
// through screenshots and the files it leaves behind.
#include "AppFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace apptest;
using machinetest::TestMachine;

// Panel positions (relative to the panel) of what the checks look at.
constexpr int kLampCentreX = 50 + 14;
constexpr int kLampCentreY = 19 + 14;
// Below the lamp's highlight, where its colour shows plainly.
constexpr int kLampSampleY = kLampCentreY + 7;
const juce::Rectangle<int> kClockRow { 160, 35, 95, 18 };
const juce::Rectangle<int> kChannelRow { 160, 53, 95, 18 };
const juce::Rectangle<int> kTitleLine { 110, 35, 145, 18 };

class AppWindowTest : public AppTest {
protected:
    // The lamp's colour: the average of a few pixels of its lower half.
    static juce::Colour lampAverage(const juce::Image& shot, juce::Point<int> window)
    {
        int r = 0, g = 0, b = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -2; dx <= 2; ++dx, ++n) {
                const juce::Colour c = shot.getPixelAt(window.x + kLampCentreX + dx, window.y + kLampSampleY + dy);
                r += c.getRed();
                g += c.getGreen();
                b += c.getBlue();
            }
        return juce::Colour(static_cast<juce::uint8>(r / n), static_cast<juce::uint8>(g / n), static_cast<juce::uint8>(b / n));
    }

    juce::Point<int> windowOrigin()
    {
        const auto bounds = waitForMainWindow();
        return bounds ? bounds->getPosition() : juce::Point<int>();
    }
    juce::Point<int> panelOrigin() { return windowOrigin() + juce::Point<int>(0, kMenuBarHeight); }

    void storeSettings(const char* version, const char* windowState, const char* alwaysOnTop) const
    {
        ASSERT_TRUE(writeSettingsIn(home, version, windowState, alwaysOnTop));
    }
    juce::String writtenSetting(const char* key) const { return settingIn(home, key); }
};

// The road a user takes: the units are there, the application is started on
// a machine without the driver extension and registers it, a streaming
// program takes channels, the clock changes, a hardware error comes and is
// acknowledged, units are unplugged, the application is quit.
TEST_F(AppWindowTest, TheTypicalRoad)
{
    TestMachine machine(machinetest::MachineSetup({ "16,guid=0x00A1B2C3D4E5F607", "8" }, false));
    ASSERT_TRUE(machine.running());
    ASSERT_TRUE(machine.channelsAvailable().empty()) << "no driver yet";

    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));
    EXPECT_EQ(windowOrigin(), placedAt(kCentredMainWindow)) << "first start: centred";
    const juce::Point<int> at = panelOrigin();

    // The automatic registration brings the driver up on both units.
    ASSERT_TRUE(machinetest::waitUntil([&] { return machine.channelsAvailable().size() == 2; }))
        << "the driver extension was not registered";
    auto streaming = machine.start("streaming_client", { "-u", "0", "-n", "4", "-H" });
    ASSERT_TRUE(streaming->waitForLine("streaming"));
    EXPECT_TRUE(machine.streaming(0));

    // Internal clock: red lamp, the clock text in red, the channel text in white.
    juce::Image shot = waitForScreen(display, [&](const juce::Image& s) { return isRedLamp(lampAverage(s, at)); });
    ASSERT_TRUE(shot.isValid()) << "no red lamp";
    EXPECT_GT(redPixels(shot, kClockRow + at), 20) << "clock text not visible";
    EXPECT_GT(whitePixels(shot, kChannelRow + at), 20) << "channel text not visible";

    // An external word clock on both units: green lamp, white clock text.
    machine.control("wordclock", { "0", "48000" });
    machine.control("wordclock", { "1", "48000" });
    shot = waitForScreen(display, [&](const juce::Image& s) { return isGreenLamp(lampAverage(s, at)); });
    ASSERT_TRUE(shot.isValid()) << "the lamp did not turn green";
    EXPECT_GT(whitePixels(shot, kClockRow + at), 20);
    EXPECT_EQ(redPixels(shot, kClockRow + at), 0);

    // A hardware error while streaming: the error lines and a blinking lamp.
    machine.control("error", { "0", "1" });
    EXPECT_TRUE(streaming->waitForLine("restarted", 5s)) << "the driver did not reset after the error";
    shot = waitForScreen(display, [&](const juce::Image& s) {
        return isRedLamp(lampAverage(s, at)) && whitePixels(s, kTitleLine + at) > 40;
    });
    ASSERT_TRUE(shot.isValid()) << "no error shown";
    const juce::Image dark = waitForScreen(display, [&](const juce::Image& s) { return isDark(lampAverage(s, at)); }, 3s);
    EXPECT_TRUE(dark.isValid()) << "the lamp does not blink";

    // A click on the lamp acknowledges: green again, and the forced resets it
    // sends are not counted as new errors.
    display.click(at.x + kLampCentreX, at.y + kLampCentreY);
    shot = waitForScreen(display, [&](const juce::Image& s) { return isGreenLamp(lampAverage(s, at)); }, 3s);
    ASSERT_TRUE(shot.isValid()) << "the click did not acknowledge";
    EXPECT_TRUE(streaming->waitForLine("restarted", 5s)) << "the click sent no timing reset";
    EXPECT_FALSE(machinetest::waitUntil([&] { return !isGreenLamp(lampAverage(display.screenshot(), at)); }, 2500ms))
        << "the forced reset came back as an error";

    // Units unplugged: with none left the lamp is dark and the channel row empty.
    machine.control("unplug", { "1" });
    EXPECT_TRUE(machinetest::waitUntil([&] { return machine.channelsAvailable().size() == 1; }));
    machine.control("unplug", { "0" });
    shot = waitForScreen(display, [&](const juce::Image& s) { return isDark(lampAverage(s, at)); });
    ASSERT_TRUE(shot.isValid());
    EXPECT_EQ(whitePixels(shot, kChannelRow + at), 0);

    // The window's close button, in the title bar the window manager draws,
    // quits: the settings are written, and the preferences again (they were
    // written at start).
    const juce::File preferences = preferencesFileIn(home);
    ASSERT_TRUE(preferences.deleteFile());
    ASSERT_FALSE(settingsFileIn(home).exists()) << "written only at exit";
    ASSERT_TRUE(closeThroughTitleBar("VQX Status")) << "no close button";
    EXPECT_EQ(app.process().wait(), 0) << "the close button did not quit";
    EXPECT_EQ(writtenSetting("version"), "33570905");
    EXPECT_EQ(writtenSetting("alwaysOnTop"), "0");
    EXPECT_TRUE(writtenSetting("windowstate").startsWith(juce::String(at.x) + " " + juce::String(at.y - kMenuBarHeight) + " 280 107"))
        << writtenSetting("windowstate");
    EXPECT_TRUE(preferences.loadFileAsString().contains("<VQX_LL_PT ENABLED=\"1\"/>"));
}

// The settings file of one run places the window of the next.
TEST_F(AppWindowTest, WindowStateAndAlwaysOnTopSurviveARestart)
{
    TestMachine machine(machinetest::MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    struct Case {
        const char* name;
        const char* version;
        const char* windowState;
        const char* alwaysOnTop;
        juce::Point<int> asksFor; // where the window's frame goes
        bool onTop;
    };
    const Case cases[] = {
        { "restored", "33570905", "100 120 280 107", "1", { 100, 120 }, true },
        { "other version", "1", "100 120 280 85", "1", kCentredMainWindow, false },
        { "empty window state", "33570905", "", "1", kCentredMainWindow, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeSettings(c.version, c.windowState, c.alwaysOnTop);
        {
            StatusApp app(machine, display, home);
            EXPECT_EQ(windowOrigin(), placedAt(c.asksFor));
            EXPECT_EQ(display.isKeptAbove("VQX Status"), c.onTop);
            EXPECT_EQ(app.quit(), 0);
        }
        EXPECT_EQ(writtenSetting("alwaysOnTop"), c.onTop ? "1" : "0");
        EXPECT_EQ(writtenSetting("version"), "33570905");
    }

    // What one run writes the next restores: the window comes back where it
    // was, run after run, on top of the window manager's frame (a run quit
    // before the window manager has placed its window writes back what it
    // read).
    std::optional<juce::Point<int>> firstOrigin;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        StatusApp app(machine, display, home);
        const juce::Point<int> origin = windowOrigin();
        EXPECT_EQ(origin, firstOrigin.value_or(origin));
        firstOrigin = origin;
        EXPECT_EQ(app.quit(), 0);
    }
}

// "Always On Top" makes the native window anew; the window stays where it
// is however often it is switched, and that place is what the run writes.
TEST_F(AppWindowTest, AlwaysOnTopKeepsTheWindowWhereItIs)
{
    TestMachine machine(machinetest::MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    ASSERT_TRUE(app.process().waitForLine("Info has been received."));
    const auto start = waitForMainWindow();
    ASSERT_TRUE(start);
    const auto near = [](juce::Point<int> a, juce::Point<int> b) {
        return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
    };

    juce::Rectangle<int> window = *start;
    for (const bool onTop : { true, false, true }) {
        SCOPED_TRACE(onTop ? "switched on" : "switched off");
        // Done once the new window is shown, kept above the others or not.
        ASSERT_TRUE(chooseUntil(window, kOptionsMenu, kAlwaysOnTopItem, [&] {
            return display.windowBounds("VQX Status") && display.isKeptAbove("VQX Status") == onTop;
        }));
        const auto now = waitForMainWindow();
        ASSERT_TRUE(now);
        EXPECT_TRUE(near(now->getPosition(), start->getPosition()))
            << "the window moved from " << start->getPosition().toString() << " to " << now->getPosition().toString();
        window = *now;
    }

    EXPECT_EQ(app.quit(), 0);
    EXPECT_EQ(writtenSetting("alwaysOnTop"), "1");
    juce::StringArray stored;
    stored.addTokens(juce::String(writtenSetting("windowstate")), false);
    ASSERT_GE(stored.size(), 4) << writtenSetting("windowstate");
    EXPECT_TRUE(near({ stored[0].getIntValue(), stored[1].getIntValue() }, start->getPosition()))
        << "stored " << writtenSetting("windowstate") << ", the window was at " << start->getPosition().toString();
}

// A run quit before the window manager has framed and placed its window
// does not know where the window is: it writes back the stored state as it
// was, not the place it asked for (here the frame's corner) without the frame.
TEST_F(AppWindowTest, ARunQuitBeforeItsWindowIsPlacedWritesBackTheStoredState)
{
    TestMachine machine(machinetest::MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    const juce::String stored = "100 120 280 107 frame 20 1 1 1";
    storeSettings("33570905", stored.toRawUTF8(), "0");

    ASSERT_TRUE(display.holdWindowManager(true)) << "the window manager could not be held";
    {
        StatusApp app(machine, display, home);
        const bool started = app.process().waitForLine("Info has been received.").has_value();
        EXPECT_TRUE(display.visibleWindows("VQX Status").empty()) << "the window manager was not held";
        EXPECT_EQ(app.quit(), 0);
        display.holdWindowManager(false);
        ASSERT_TRUE(started) << "the main window was not made";
    }
    EXPECT_EQ(writtenSetting("windowstate"), stored);
    EXPECT_EQ(writtenSetting("version"), "33570905");
}

// The same for the native window "Always On Top" makes anew: a run quit
// before the window manager has placed it writes the place of the window
// before it, which the window manager had placed.
TEST_F(AppWindowTest, ARunQuitBeforeTheWindowMadeForAlwaysOnTopIsPlacedWritesThePlaceBefore)
{
    TestMachine machine(machinetest::MachineSetup({ "8" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    ASSERT_TRUE(app.process().waitForLine("Info has been received."));
    const auto placed = waitForMainWindow();
    const auto frame = display.frameOf("VQX Status");
    ASSERT_TRUE(placed && frame);
    const juce::String placedState = juce::String::formatted("%d %d %d %d frame %d %d %d %d", placed->getX(),
                                                            placed->getY(), placed->getWidth(), placed->getHeight(),
                                                             frame->top, frame->left, frame->bottom, frame->right);

    // The menu opens while the window manager runs (a click into a window
    // it manages waits for it); the menu is a window of the program's own,
    // which it does not manage.
    ASSERT_TRUE(openMenu(*placed, kOptionsMenu, kAlwaysOnTopItem));
    ASSERT_TRUE(display.holdWindowManager(true)) << "the window manager could not be held";
    const bool switched = chooseItem(*placed, kAlwaysOnTopItem)
        && machinetest::waitUntil([&] { return display.visibleWindows("VQX Status").empty(); });
    EXPECT_EQ(app.quit(), 0);
    display.holdWindowManager(false);
    ASSERT_TRUE(switched) << "the old window did not go";
    EXPECT_EQ(writtenSetting("windowstate"), placedState);
    EXPECT_EQ(writtenSetting("alwaysOnTop"), "1");
}

} // namespace
