// Runs the status application as a user would: a private virtual display
// with a window manager, the program itself with a private home folder, and
// a look at the screen.
#pragma once

#include "MachineHarness.h"
#include "XDesktop.h"

#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

using namespace std::chrono_literals;

// A private X display (Xvfb, 1024 x 768, 24 bits), by default with a window
// manager (openbox: title bars with iconify and close buttons, click to
// focus), ended with the object. Nothing else on the machine uses it, so it
// lasts as long as the test.
//
// The windows it finds by title are the program's own: none of them is
// opaque, so JUCE makes each on the 32-bit visual. While JUCE builds a
// window it can show an opaque stand-in for a moment (a window whose title
// bar changes is made anew and brought to the front), at another size and
// place; those are not counted.
class VirtualDisplay {
public:
    enum class WindowManager { openbox, none };
    explicit VirtualDisplay(WindowManager windowManager = WindowManager::openbox);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The server, its window manager (when asked for) and the connection that looks at it are up.
    bool running() const { return mRunning; }
    std::string name() const { return ":" + std::to_string(mNumber); }
    const XDesktop& desktop() const { return *mDesktop; }

    // The whole screen as it is now.
    juce::Image screenshot() const;
    // A pointer click (button 1) at a screen position.
    void click(int x, int y) const;
    // Drags with button 1 held from one screen position to another and
    // lets go, as a hand does, once `arrived` holds (what was dragged is
    // there); whether it did. (JUCE moves a window dragged by a title bar it
    // draws to where the pointer is when it handles each step of the drag:
    // let go and moved on before then, the window would follow the pointer.)
    bool drag(juce::Point<int> from, juce::Point<int> to, const std::function<bool()>& arrived) const;
    // Gives the keyboard focus to the first shown window with exactly this
    // title and brings it to the top, as the user does: a click into its
    // title bar, then a wait until the window manager has done both; whether
    // it has. (A window can have the focus under another: the program asks
    // for the focus of its main window when a menu closes, while the window
    // a menu command opens comes up on top.)
    bool focusWindow(const std::string& title) const;
    // The window manager has given the focus to a window with exactly this title.
    bool isFocused(const std::string& title) const;
    // The screen bounds (client area) of the first shown window with exactly this title.
    std::optional<juce::Rectangle<int>> windowBounds(const std::string& title) const;
    // The screen bounds of every shown window with exactly this title.
    std::vector<juce::Rectangle<int>> visibleWindows(const std::string& title) const;
    // The window manager's decorations around the first shown window with this title.
    std::optional<XDesktop::Frame> frameOf(const std::string& title) const;
    // The close button of the title bar the window manager draws around the
    // first shown window with this title (the rightmost of its buttons).
    std::optional<juce::Rectangle<int>> closeButtonOf(const std::string& title) const;
    // The first shown window with this title is on top of every other window
    // the window manager shows (it has raised it).
    bool isFrontmost(const std::string& title) const;
    // The window manager keeps the first shown window with this title above the others.
    bool isKeptAbove(const std::string& title) const;

    // Stops the window manager (SIGSTOP) or lets it go on: a window mapped
    // while it is held is neither framed, nor placed, nor shown. Holding
    // waits until the window manager has stopped with the server free (see
    // the definition); false when it could not be held so.
    bool holdWindowManager(bool held) const;

    // Runs a program against this display to its end; its exit status and output.
    std::pair<int, std::string> run(const std::vector<std::string>& argv) const;

private:
    std::optional<XDesktop::WindowId> shownWindow(const std::string& title) const;

    int mServerPid = -1;
    int mWindowManagerPid = -1;
    int mNumber = -1;
    bool mRunning = false;
    std::unique_ptr<XDesktop> mDesktop;
    std::unique_ptr<XHeartbeat> mHeartbeat;
};

// The status application, started from its bundle against a machine and a
// display, with `home` as its home folder (settings and preferences go there)
// and a runtime folder (XDG_RUNTIME_DIR) of that home's own.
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
// Writes the settings file as a run of the program does; false when it cannot.
bool writeSettingsIn(const juce::File& home, const char* version, const char* windowState, const char* alwaysOnTop);
// A value of the settings file; "<absent>" when it has none.
std::string settingIn(const juce::File& home, const char* key);

// Colour checks on screenshots.
bool isRedLamp(juce::Colour c);
bool isGreenLamp(juce::Colour c);
bool isDark(juce::Colour c);
// How many pixels of an area are near white (text drawn in white).
int whitePixels(const juce::Image& image, juce::Rectangle<int> area);
// How many pixels of an area are strongly red (text drawn in red).
int redPixels(const juce::Image& image, juce::Rectangle<int> area);
// How many pixels of an area differ between two screenshots by more than
// `threshold` (the red, green and blue differences added up).
int changedPixels(const juce::Image& before, const juce::Image& after, juce::Rectangle<int> area, int threshold = 48);

// Takes screenshots until `condition` holds for one; that screenshot, or an
// invalid image at the timeout.
juce::Image waitForScreen(const VirtualDisplay& display, const std::function<bool(const juce::Image&)>& condition,
                          std::chrono::milliseconds timeout = 20s);

} // namespace apptest
