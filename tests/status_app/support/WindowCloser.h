// Closes a program's window as a window manager does when the user clicks
// its close button: a WM_DELETE_WINDOW message from the WM_PROTOCOLS family
// sent to the window. A program offers to take that message only when the
// display knows those atoms as it starts, so the closer is made before the
// program starts, and its connection keeps the atoms alive (the display
// forgets them when its last client goes).
#pragma once

#include <string>

namespace apptest {

class WindowCloser {
public:
    // On the display named like DISPLAY, e.g. ":3".
    explicit WindowCloser(const std::string& displayName);
    ~WindowCloser();
    WindowCloser(const WindowCloser&) = delete;
    WindowCloser& operator=(const WindowCloser&) = delete;

    bool ready() const { return mDisplay != nullptr; }
    // Asks every window titled exactly `title` to close; false when none was found.
    bool close(const std::string& title) const;

private:
    struct Xlib;
    Xlib* mXlib = nullptr;
    void* mDisplay = nullptr;
};

} // namespace apptest
