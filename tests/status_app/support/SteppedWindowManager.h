// A window manager that a test drives step by step, to put its own steps
// between those of framing a window: an X11 window manager reparents a
// window into a frame that stands at the screen's origin at first, announces
// the frame (_NET_FRAME_EXTENTS), then moves the frame to where the window
// asked to be, tells the window (a synthetic ConfigureNotify) and shows it. A
// program that looks at its window in between, as one on a busy machine
// can, finds it at the screen's corner.
#pragma once

#include "XDesktop.h"

#include <chrono>
#include <string>

namespace apptest {

class SteppedWindowManager {
public:
    // Takes the display's window management (the root's redirection), with
    // frames of these widths; running() is false when another window manager has it.
    SteppedWindowManager(const std::string& displayName, XDesktop::Frame frame);
    ~SteppedWindowManager();
    SteppedWindowManager(const SteppedWindowManager&) = delete;
    SteppedWindowManager& operator=(const SteppedWindowManager&) = delete;

    bool running() const { return mRunning; }

    // The first steps for the next window mapped: its configure requests
    // before the map are granted as asked, then it is reparented into a
    // frame at the screen's origin and the frame is announced. False when no
    // window is mapped within the timeout.
    bool takeNextWindow(std::chrono::milliseconds timeout);
    // The last steps: the frame's corner goes where the window asked to be
    // (its place when it was taken), the window is told so and shown. Then
    // every configure request the window has sent since is granted, the
    // frame's corner going to the place asked for.
    void placeAndShow();

private:
    void sendConfigureNotify() const;

    struct _XDisplay* mDisplay = nullptr;
    XDesktop::Frame mFrame;
    bool mRunning = false;
    unsigned long mClient = 0;
    unsigned long mFrameWindow = 0;
    int mAskedX = 0, mAskedY = 0;
    int mWidth = 0, mHeight = 0;
};

} // namespace apptest
