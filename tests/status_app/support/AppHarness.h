// Runs the status application as a user would: a private virtual display,
// the program itself with a private home folder, and a look at the screen.
#pragma once

#include "MachineHarness.h"

#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

using namespace std::chrono_literals;

// A private X display (Xvfb, 1024 x 768, 24 bits), ended with the object.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    bool running() const { return mNumber >= 0; }
    std::string name() const { return ":" + std::to_string(mNumber); }

    // The whole screen as it is now.
    juce::Image screenshot() const;
    // A pointer click (button 1) at a screen position.
    void click(int x, int y) const;
    // Drags with button 1 held from one screen position to another.
    void drag(juce::Point<int> from, juce::Point<int> to) const;
    // Gives the keyboard focus to the first window with exactly this title,
    // as a window manager does when the user clicks into it.
    void focusWindow(const std::string& title) const;
    // The screen bounds of the first window with exactly this title.
    std::optional<juce::Rectangle<int>> windowBounds(const std::string& title) const;
    // The screen bounds of every visible window with exactly this title.
    std::vector<juce::Rectangle<int>> visibleWindows(const std::string& title) const;

    // Runs a program against this display to its end; its exit status and output.
    std::pair<int, std::string> run(const std::vector<std::string>& argv) const;

private:
    int mPid = -1;
    int mNumber = -1;
};

// The status application, started from its bundle against a machine and a
// display, with `home` as its home folder (settings and preferences go there).
class StatusApp {
public:
    // `withStandardError`: the process's output holds its standard error too.
    StatusApp(const machinetest::TestMachine& machine, const VirtualDisplay& display, const juce::File& home,
              bool withStandardError = false);
    ~StatusApp();

    machinetest::Process& process() { return *mProcess; }
    // Asks the program to quit as the system does (SIGINT); its exit status.
    std::optional<int> quit();

private:
    std::unique_ptr<machinetest::Process> mProcess;
};

// Where the program keeps its files under a home folder.
juce::File settingsFileIn(const juce::File& home);
juce::File preferencesFileIn(const juce::File& home);

// Colour checks on screenshots.
bool isRedLamp(juce::Colour c);
bool isGreenLamp(juce::Colour c);
bool isDark(juce::Colour c);
// How many pixels of an area are near white (text drawn in white).
int whitePixels(const juce::Image& image, juce::Rectangle<int> area);
// How many pixels of an area are strongly red (text drawn in red).
int redPixels(const juce::Image& image, juce::Rectangle<int> area);

// Takes screenshots until `condition` holds for one; that screenshot, or an
// invalid image at the timeout.
juce::Image waitForScreen(const VirtualDisplay& display, const std::function<bool(const juce::Image&)>& condition,
                          std::chrono::milliseconds timeout = 10s);

} // namespace apptest
