/*
 * Sends WM_DELETE_WINDOW client messages to every window whose WM_NAME equals a title, reaching
 * libX11 through dlopen and dlsym instead of linking it. The constructor fills an Xlib function
 * table, opens a display and interns the two protocol atoms, keeping the connection in mDisplay so
 * they stay interned. close walks the whole window tree from the root with errors ignored,
 * compares each WM_NAME's bytes to the title and sends the message to each match.
 */
#include "WindowCloser.h"

// Xlib is reached as JUCE reaches it, by loading it at run time, so the
// tests link no X library of their own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <string>
#include <type_traits>
#include <vector>

namespace apptest {

// Each pointer has the exact type of the Xlib function it stands for, so calls through it are
// checked against the header's signature.
struct WindowCloser::Xlib {
    void* library = nullptr;
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XInternAtom) internAtom = nullptr;
    decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&XQueryTree) queryTree = nullptr;
    decltype(&XGetWMName) getWMName = nullptr;
    decltype(&XFree) free = nullptr;
    decltype(&XSendEvent) sendEvent = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;

    bool load()
    {
        // RTLD_LOCAL keeps the loaded symbols out of the global namespace.
        library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        // take stores the looked-up symbol and reports whether it was found. The && chain stops at
        // the first missing symbol, leaving the later pointers null and load returning false.
        auto take = [this](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            return function != nullptr;
        };
        return take(openDisplay, "XOpenDisplay") && take(closeDisplay, "XCloseDisplay")
            && take(internAtom, "XInternAtom") && take(defaultRootWindow, "XDefaultRootWindow")
            && take(queryTree, "XQueryTree") && take(getWMName, "XGetWMName") && take(free, "XFree")
            && take(sendEvent, "XSendEvent") && take(sync, "XSync") && take(setErrorHandler, "XSetErrorHandler");
    }
};

namespace {

// A window may go while it is being looked at; that is no reason to end.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

} // namespace

// If loading or opening fails, mDisplay stays null: ready() is false and close returns false at
// once.
WindowCloser::WindowCloser(const std::string& displayName) : mXlib(new Xlib)
{
    if (!mXlib->load())
        return;
    Display* display = mXlib->openDisplay(displayName.c_str());
    if (!display)
        return;
    // With False, missing atoms are created. The results are discarded because only the atoms'
    // existence matters, and the sync makes them exist before the constructor returns.
    mXlib->internAtom(display, "WM_PROTOCOLS", False);
    mXlib->internAtom(display, "WM_DELETE_WINDOW", False);
    mXlib->sync(display, False);
    mDisplay = display;
}

WindowCloser::~WindowCloser()
{
    if (mDisplay)
        mXlib->closeDisplay(static_cast<Display*>(mDisplay));
    // The library stays loaded: JUCE may hold it too.
    delete mXlib;
}

bool WindowCloser::close(const std::string& title) const
{
    if (!mDisplay)
        return false;
    auto* display = static_cast<Display*>(mDisplay);
    // Xlib's error handler is process-wide, so while close runs, errors on other connections are
    // ignored too; the previous handler comes back at the end.
    const auto previous = mXlib->setErrorHandler(ignoreErrors);

    // Every window under the root, children of window-manager frames included.
    std::vector<Window> windows;
    // A depth-first stack: every window reached is both collected and queued for its own children,
    // and the root itself is never collected.
    std::vector<Window> pending { mXlib->defaultRootWindow(display) };
    while (!pending.empty()) {
        Window parent = pending.back();
        pending.pop_back();
        Window root = 0, up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // A window destroyed after being listed fails the query and is skipped.
        if (!mXlib->queryTree(display, parent, &root, &up, &children, &count))
            continue;
        for (unsigned i = 0; i < count; ++i) {
            windows.push_back(children[i]);
            pending.push_back(children[i]);
        }
        if (children)
            mXlib->free(children);
    }

    bool found = false;
    const Atom protocols = mXlib->internAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = mXlib->internAtom(display, "WM_DELETE_WINDOW", False);
    for (Window window : windows) {
        // The title's bytes, whatever their encoding (JUCE writes UTF-8).
        XTextProperty name {};
        if (!mXlib->getWMName(display, window, &name) || !name.value)
            continue;
        // The length comes from nitems, so the match is exact: "Main" does not match "Main
        // Window".
        const bool titled = title == std::string(reinterpret_cast<const char*>(name.value), name.nitems);
        mXlib->free(name.value);
        if (!titled)
            continue;
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        // l[0] names the protocol asked for; l[1] carries its timestamp, here CurrentTime.
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        // With no event mask and no propagation, the event goes to the client that created the
        // window.
        mXlib->sendEvent(display, window, False, NoEventMask, &event);
        found = true;
    }
    // This sync delivers any errors from the sends to ignoreErrors before the old handler is
    // restored.
    mXlib->sync(display, False);
    mXlib->setErrorHandler(previous);
    return found;
}

} // namespace apptest
