/*
 * Acts as a small X11 window manager whose framing of one window is split into two calls, so a
 * test can act between them. The constructor claims substructure redirection on the root and uses
 * a temporary error handler to learn whether another client already holds it. takeNextWindow then
 * pumps events, granting configure requests, until a MapRequest arrives; it reparents that window
 * into an unmapped frame at the origin and sets _NET_FRAME_EXTENTS. placeAndShow must follow a
 * successful takeNextWindow, because it relies on the client, frame, asked position and size
 * recorded there.
 */
#include "SteppedWindowManager.h"

#include <poll.h>

// After every other header: Xlib's macros (None, Bool, Status...) would clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace apptest {

namespace {

// Another client holds the root's redirection: someone else manages windows.
bool gRedirectionRefused = false;

// Installed only around the redirection request. Returning 0 lets Xlib carry on. Only BadAccess is
// recorded, which the server sends when another client already selects SubstructureRedirect on the
// root.
int noteRefusal(Display*, XErrorEvent* error)
{
    if (error->error_code == BadAccess)
        gRedirectionRefused = true;
    return 0;
}

} // namespace

SteppedWindowManager::SteppedWindowManager(const std::string& displayName, XDesktop::Frame frame) : mFrame(frame)
{
    mDisplay = XOpenDisplay(displayName.c_str());
    // With no display, mRunning keeps its false default; the other methods use mDisplay without a
    // check.
    if (mDisplay == nullptr)
        return;
    // The flag is file-wide, so it is reset for each instance. The first XSync flushes earlier
    // requests, so any errors they raise reach the previous handler and not noteRefusal.
    gRedirectionRefused = false;
    XSync(mDisplay, False);
    auto* previous = XSetErrorHandler(noteRefusal);
    XSelectInput(mDisplay, DefaultRootWindow(mDisplay), SubstructureRedirectMask | SubstructureNotifyMask);
    // This sync makes the server answer the XSelectInput before the old handler is restored, so a
    // BadAccess reaches noteRefusal.
    XSync(mDisplay, False);
    XSetErrorHandler(previous);
    mRunning = !gRedirectionRefused;
}

SteppedWindowManager::~SteppedWindowManager()
{
    if (mDisplay != nullptr)
        XCloseDisplay(mDisplay);
}

// Events other than ConfigureRequest and MapRequest are read and dropped; the call returns at the
// first map request that can still be queried.
bool SteppedWindowManager::takeNextWindow(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(mDisplay) > 0) {
            XEvent event;
            XNextEvent(mDisplay, &event);
            if (event.type == ConfigureRequest) {
                // Not managed yet: granted as asked.
                const XConfigureRequestEvent& request = event.xconfigurerequest;
                XWindowChanges changes {};
                changes.x = request.x;
                changes.y = request.y;
                changes.width = request.width;
                changes.height = request.height;
                changes.border_width = request.border_width;
                changes.sibling = request.above;
                changes.stack_mode = request.detail;
                // Only the fields named in value_mask are applied, so the zeroed fields of changes
                // for unnamed values have no effect.
                XConfigureWindow(mDisplay, request.window, static_cast<unsigned>(request.value_mask), &changes);
            } else if (event.type == MapRequest) {
                mClient = event.xmaprequest.window;
                XWindowAttributes attributes {};
                // A window destroyed before this query fails it; the loop then moves on to the
                // remaining events instead of returning.
                if (XGetWindowAttributes(mDisplay, mClient, &attributes) == 0)
                    continue; // gone already: a window made anew
                mAskedX = attributes.x;
                mAskedY = attributes.y;
                mWidth = attributes.width;
                mHeight = attributes.height;

                // A frame of the window's own depth, at the screen's origin.
                const Window root = DefaultRootWindow(mDisplay);
                XSetWindowAttributes frameAttributes {};
                // A window whose visual differs from its parent's (a 32-bit one, say) needs its
                // own colormap and border pixel, or creation fails with BadMatch.
                frameAttributes.colormap = XCreateColormap(mDisplay, root, attributes.visual, AllocNone);
                frameAttributes.border_pixel = 0;
                frameAttributes.background_pixel = 0;
                // The frame is the client size plus the decorations: a 300x200 client with frame
                // 4, 4, 24, 4 gives 308x228.
                mFrameWindow = XCreateWindow(mDisplay, root, 0, 0,
                                             static_cast<unsigned>(mWidth + mFrame.left + mFrame.right),
                                             static_cast<unsigned>(mHeight + mFrame.top + mFrame.bottom), 0,
                                             attributes.depth, InputOutput, attributes.visual,
                                             CWColormap | CWBorderPixel | CWBackPixel, &frameAttributes);
                // Because the client becomes the frame's child, its later configure requests are
                // redirected here; placeAndShow reads them.
                XSelectInput(mDisplay, mFrameWindow, SubstructureRedirectMask | SubstructureNotifyMask);
                // Format-32 property data is passed to Xlib as longs, in left, right, top, bottom
                // order.
                const long extents[4] = { mFrame.left, mFrame.right, mFrame.top, mFrame.bottom };
                XChangeProperty(mDisplay, mClient, XInternAtom(mDisplay, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
                // The client sits at (left, top) inside the frame. Neither window is mapped yet,
                // so nothing shows.
                XReparentWindow(mDisplay, mClient, mFrameWindow, mFrame.left, mFrame.top);
                // Syncing makes the frame and the extents visible to other clients when this
                // returns.
                XSync(mDisplay, False);
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // poll wakes on incoming data or at the deadline. The extra millisecond makes up for
        // truncation: 0.4 ms left would otherwise give a zero timeout and a busy loop.
        pollfd connection { ConnectionNumber(mDisplay), POLLIN, 0 };
        ::poll(&connection, 1,
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    }
}

// Reports the client's root-relative position, as a window manager does for a reparented window.
// With the frame at (100, 50) and frame 4, 4, 24, 4, the client is reported at (104, 74).
void SteppedWindowManager::sendConfigureNotify() const
{
    Window child = 0;
    int x = 0, y = 0;
    // This is a round trip, so the frame move requested before it has already been applied when
    // the coordinates are read.
    XTranslateCoordinates(mDisplay, mClient, DefaultRootWindow(mDisplay), 0, 0, &x, &y, &child);
    XEvent event {};
    XConfigureEvent& configure = event.xconfigure;
    configure.type = ConfigureNotify;
    configure.display = mDisplay;
    configure.event = mClient;
    configure.window = mClient;
    configure.x = x;
    configure.y = y;
    configure.width = mWidth;
    configure.height = mHeight;
    XSendEvent(mDisplay, mClient, False, StructureNotifyMask, &event);
}

void SteppedWindowManager::placeAndShow()
{
    // The frame is moved before the notification so that sendConfigureNotify reads the new place.
    XMoveWindow(mDisplay, mFrameWindow, mAskedX, mAskedY);
    sendConfigureNotify();
    XMapWindow(mDisplay, mClient);
    XMapWindow(mDisplay, mFrameWindow);
    XSync(mDisplay, False);

    // Only events already queued after the sync are handled; requests for other windows, and
    // requests arriving later, get no answer.
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type != ConfigureRequest || event.xconfigurerequest.window != mClient)
            continue;
        const XConfigureRequestEvent& request = event.xconfigurerequest;
        if ((request.value_mask & (CWWidth | CWHeight)) != 0) {
            mWidth = (request.value_mask & CWWidth) != 0 ? request.width : mWidth;
            mHeight = (request.value_mask & CWHeight) != 0 ? request.height : mHeight;
            XResizeWindow(mDisplay, mClient, static_cast<unsigned>(mWidth), static_cast<unsigned>(mHeight));
            // The frame is resized along with the client so the decorations keep their widths
            // around it.
            XResizeWindow(mDisplay, mFrameWindow, static_cast<unsigned>(mWidth + mFrame.left + mFrame.right),
                          static_cast<unsigned>(mHeight + mFrame.top + mFrame.bottom));
        }
        if ((request.value_mask & (CWX | CWY)) != 0) {
            XWindowAttributes frame {};
            XGetWindowAttributes(mDisplay, mFrameWindow, &frame);
            // A requested position is taken as the frame's corner, so the client lands offset from
            // it by left and top; an omitted axis keeps the frame's current value.
            XMoveWindow(mDisplay, mFrameWindow, (request.value_mask & CWX) != 0 ? request.x : frame.x,
                        (request.value_mask & CWY) != 0 ? request.y : frame.y);
        }
        sendConfigureNotify();
        XSync(mDisplay, False);
    }
}

} // namespace apptest
