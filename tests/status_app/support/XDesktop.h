// What a user sees and does on an X display, asked and done through Xlib:
// the window manager's windows with their titles, frames and focus, the
// popup windows menus open in, the screen's pixels, and pointer clicks
// (the XTest extension). Every question is answered from the server's state
// at that moment; waiting for a state is the caller's business.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace apptest {

// Makes a lost X connection of this process a test failure with a message
// (Xlib's default ends the process at once with status 1 and says nothing),
// and lets protocol errors (a window gone between two questions) come back
// as failed calls instead of ending the process. JUCE installs handlers of
// its own when it opens its connection: call this again after that.
void installTestXErrorHandlers();

// Keeps a little traffic going to every client of a display: a window of its
// own is made and destroyed on the root every 20 ms, which every client that
// watches the root's children hears of (JUCE's windows do). JUCE 7 on X11
// reads its connection only when the socket becomes readable, so an event
// that one of its own synchronous requests has already pulled off the socket
// (a button release, say) waits for the next traffic; on a desktop in use
// some always comes, on a private display nothing else sends any.
class XHeartbeat {
public:
    explicit XHeartbeat(const std::string& displayName);
    ~XHeartbeat();
    XHeartbeat(const XHeartbeat&) = delete;
    XHeartbeat& operator=(const XHeartbeat&) = delete;

private:
    _XDisplay* mDisplay = nullptr;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};

class XDesktop {
public:
    using WindowId = unsigned long;
    // The window manager's decorations around a window's client area.
    struct Frame {
        int left = 0, right = 0, top = 0, bottom = 0;
    };

    explicit XDesktop(const std::string& displayName);
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool connected() const { return mDisplay != nullptr; }
    // A window manager has taken the screen (and announced itself).
    bool windowManagerRunning() const;

    // The window manager's client windows with exactly this title, oldest first.
    std::vector<WindowId> windowsTitled(const std::string& title) const;
    // Mapped, managed by the window manager (normal state) and decorated.
    bool isShown(WindowId window) const;
    // Made on a visual with an alpha channel (32 bits deep), as JUCE makes a
    // window that is not opaque.
    bool isTranslucent(WindowId window) const;
    // The screen bounds of a window's client area (decorations excluded).
    std::optional<juce::Rectangle<int>> bounds(WindowId window) const;
    std::optional<Frame> frame(WindowId window) const;
    // The window that has the focus, as the window manager says.
    std::optional<WindowId> activeWindow() const;
    // Whether the window manager lists this state (e.g. "_NET_WM_STATE_ABOVE").
    bool hasState(WindowId window, const char* state) const;
    // The buttons of the title bar the window manager draws around a window,
    // left to right (each is a small window of its own).
    std::vector<juce::Rectangle<int>> titleBarButtons(WindowId window) const;
    // The window's frame is on top of every other frame the window manager
    // shows, in the server's own stacking order.
    bool isFrontmost(WindowId window) const;
    // Windows shown outside the window manager's care, as menus are.
    std::vector<juce::Rectangle<int>> popups() const;
    // The managed windows, top first, one line each (title, client bounds,
    // whether active): what a failed test prints to show what covered what.
    std::string describeStacking() const;

    juce::Image screenshot() const;
    // Returns once the server has answered a request: never while another
    // client holds the server grabbed.
    void roundTrip() const;
    // The pointer moved to a screen position (with or without a button held).
    void movePointer(juce::Point<int> to) const;
    // Button 1 pressed at a screen position and held, then let go where the pointer is.
    void pressButton(juce::Point<int> at) const;
    void releaseButton() const;
    // Button 1 pressed and released at a screen position.
    void click(juce::Point<int> at) const;

private:
    unsigned long atom(const char* name) const;
    std::vector<unsigned long> cardinals(WindowId window, const char* property, unsigned long type) const;
    std::string title(WindowId window) const;
    WindowId frameWindow(WindowId window) const;

    _XDisplay* mDisplay = nullptr;
};

} // namespace apptest
