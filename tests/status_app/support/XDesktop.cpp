/*
 * Implements XDesktop's queries and XTest input, plus XHeartbeat, each on an Xlib connection of
 * its own. Queries read EWMH and ICCCM properties through readProperty, window attributes and the
 * window tree, asking the server afresh on each call. Input calls fake pointer motion and button 1
 * events, then sync so the server has processed them on return. XDesktop installs the test error
 * handlers on opening. XHeartbeat's connection is used only by its background thread.
 */
#include "XDesktop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

// After every other header: Xlib's macros (None, Bool, Status...) would clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace apptest {

namespace {

// Returning 0 lets Xlib carry on, so the request that failed reports failure to its caller instead
// of ending the process.
int ignoreProtocolError(Display*, XErrorEvent*) { return 0; }

// Xlib ends the process if an I/O error handler returns, so this one exits itself. fflush(nullptr)
// flushes every stream because _Exit does not, and _Exit skips destructors that would touch the
// dead connection.
int failOnLostConnection(Display* display)
{
    std::fprintf(stderr, "\nThe X display %s went away while the test was using it: the test fails here.\n",
                 DisplayString(display));
    std::fflush(nullptr);
    std::_Exit(1);
}

// A property's items as Xlib returns them (32-bit items come as longs).
template <typename Item>
std::vector<Item> readProperty(Display* display, Window window, Atom property, Atom type)
{
    std::vector<Item> items;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // Reads at most 4096 32-bit units; anything beyond them is ignored.
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &remaining,
                           &data)
            == Success
        && data != nullptr) {
        // On a type mismatch the server sends no items but reports the actual type, so both the
        // type and the count are checked.
        if ((actualType == type || type == AnyPropertyType) && count > 0) {
            // The format is not checked, so Item must match it: unsigned long for 32-bit
            // properties, char for 8-bit ones.
            const Item* first = reinterpret_cast<const Item*>(data);
            items.assign(first, first + count);
        }
        XFree(data);
    }
    return items;
}

struct Attributes {
    bool valid = false;
    XWindowAttributes values {};
};

Attributes attributesOf(Display* display, Window window)
{
    Attributes a;
    a.valid = XGetWindowAttributes(display, window, &a.values) != 0;
    return a;
}

// Returns an empty vector when the query fails or there are no children. The server lists children
// in stacking order, bottom first.
std::vector<Window> childrenOf(Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
        found.assign(children, children + count);
        XFree(children);
    }
    return found;
}

} // namespace

// Both handlers are process-wide, so they replace any installed earlier, including JUCE's.
void installTestXErrorHandlers()
{
    XSetErrorHandler(ignoreProtocolError);
    XSetIOErrorHandler(failOnLostConnection);
}

XHeartbeat::XHeartbeat(const std::string& displayName)
{
    mDisplay = XOpenDisplay(displayName.c_str());
    if (mDisplay == nullptr)
        return;
    // After construction only this thread uses mDisplay. It holds the mutex except while waiting,
    // so the destructor's stop request waits for at most one beat.
    mThread = std::thread([this] {
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopping) {
            // Override-redirect keeps the window manager from intercepting the window, and an
            // InputOnly 1x1 window off-screen shows nothing. Its CreateNotify and DestroyNotify
            // reach every client listening to the root's substructure.
            const Window beat = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), -10, -10, 1, 1, 0, 0, InputOnly,
                                              CopyFromParent, CWOverrideRedirect, &attributes);
            XDestroyWindow(mDisplay, beat);
            XFlush(mDisplay);
            // The predicate ends the wait early once mStopping is set, and also guards against
            // spurious wake-ups.
            mWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return mStopping; });
        }
    });
}

// The flag is set under the lock before notifying, so the thread cannot miss it, and the join
// comes before the display the thread uses is closed.
XHeartbeat::~XHeartbeat()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
    if (mDisplay != nullptr)
        XCloseDisplay(mDisplay);
}

XDesktop::XDesktop(const std::string& displayName)
{
    mDisplay = XOpenDisplay(displayName.c_str());
    if (mDisplay != nullptr)
        installTestXErrorHandlers();
}

XDesktop::~XDesktop()
{
    if (mDisplay != nullptr)
        XCloseDisplay(mDisplay);
}

// With False, a missing atom is created; each call is a round trip.
unsigned long XDesktop::atom(const char* name) const { return XInternAtom(mDisplay, name, False); }

std::vector<unsigned long> XDesktop::cardinals(WindowId window, const char* property, unsigned long type) const
{
    return readProperty<unsigned long>(mDisplay, window, atom(property), type);
}

bool XDesktop::windowManagerRunning() const
{
    // The window manager names a window of its own on the root, which names
    // itself again (the check that the first name is not left over).
    const Window root = DefaultRootWindow(mDisplay);
    const auto check = cardinals(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    // If the root names window W and W names W again, the vectors are equal. A property left by a
    // manager that has exited names a destroyed window, whose read comes back empty and does not
    // match.
    return !check.empty() && cardinals(check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) == check;
}

std::string XDesktop::title(WindowId window) const
{
    // JUCE writes WM_NAME in UTF-8 (and no _NET_WM_NAME); any type is taken as bytes.
    for (const char* property : { "_NET_WM_NAME", "WM_NAME" }) {
        // AnyPropertyType accepts both UTF8_STRING and STRING; the bytes are taken as an 8-bit
        // property.
        const auto bytes = readProperty<char>(mDisplay, window, atom(property), AnyPropertyType);
        if (!bytes.empty())
            return std::string(bytes.begin(), bytes.end());
    }
    return {};
}

std::vector<XDesktop::WindowId> XDesktop::windowsTitled(const std::string& wanted) const
{
    std::vector<WindowId> found;
    for (WindowId window : cardinals(DefaultRootWindow(mDisplay), "_NET_CLIENT_LIST", XA_WINDOW))
        if (title(window) == wanted)
            found.push_back(window);
    return found;
}

bool XDesktop::isShown(WindowId window) const
{
    const Attributes a = attributesOf(mDisplay, window);
    if (!a.valid || a.values.map_state != IsViewable)
        return false;
    // The first item of WM_STATE is the state; frame() also requires _NET_FRAME_EXTENTS with
    // exactly four items.
    const auto state = cardinals(window, "WM_STATE", atom("WM_STATE"));
    return !state.empty() && state.front() == NormalState && frame(window).has_value();
}

bool XDesktop::isTranslucent(WindowId window) const
{
    const Attributes a = attributesOf(mDisplay, window);
    return a.valid && a.values.depth == 32;
}

std::optional<juce::Rectangle<int>> XDesktop::bounds(WindowId window) const
{
    const Attributes a = attributesOf(mDisplay, window);
    int x = 0, y = 0;
    Window child = 0;
    // Translating the client's origin to root coordinates includes the frame's position and
    // decorations; width and height exclude the border.
    if (!a.valid
        || !XTranslateCoordinates(mDisplay, window, DefaultRootWindow(mDisplay), 0, 0, &x, &y, &child))
        return std::nullopt;
    return juce::Rectangle<int>(x, y, a.values.width, a.values.height);
}

std::optional<XDesktop::Frame> XDesktop::frame(WindowId window) const
{
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() != 4)
        return std::nullopt;
    // Items are read in left, right, top, bottom order, the order of Frame's fields.
    return Frame { static_cast<int>(extents[0]), static_cast<int>(extents[1]), static_cast<int>(extents[2]),
                   static_cast<int>(extents[3]) };
}

std::optional<XDesktop::WindowId> XDesktop::activeWindow() const
{
    const auto active = cardinals(DefaultRootWindow(mDisplay), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // A zero entry means no window is active.
    if (active.empty() || active.front() == 0)
        return std::nullopt;
    return active.front();
}

bool XDesktop::hasState(WindowId window, const char* state) const
{
    const auto states = cardinals(window, "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
}

// Climbs parents until the next one is the root; that top-level window is the manager's frame, or
// the window itself when it was never reparented. If a query fails, the window reached so far is
// returned.
XDesktop::WindowId XDesktop::frameWindow(WindowId window) const
{
    const Window root = DefaultRootWindow(mDisplay);
    for (;;) {
        Window queriedRoot = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(mDisplay, window, &queriedRoot, &parent, &children, &count) == 0)
            return window;
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == 0)
            return window;
        window = parent;
    }
}

std::vector<juce::Rectangle<int>> XDesktop::titleBarButtons(WindowId window) const
{
    const auto client = bounds(window);
    if (!client)
        return {};
    std::vector<juce::Rectangle<int>> buttons;
    // Every small window of the decorations above the client area.
    const std::function<void(Window)> visit = [&](Window parent) {
        for (Window child : childrenOf(mDisplay, parent)) {
            if (child == window)
                continue;
            const auto at = bounds(child);
            const Attributes a = attributesOf(mDisplay, child);
            if (at && a.valid && a.values.map_state == IsViewable && at->getWidth() >= 8 && at->getWidth() <= 24
                && at->getHeight() >= 8 && at->getHeight() <= 24 && at->getBottom() <= client->getY())
                buttons.push_back(*at);
            // Every child is searched further, whether or not it matched, except the client
            // window, which the continue above skips.
            visit(child);
        }
    };
    visit(frameWindow(window));
    std::sort(buttons.begin(), buttons.end(), [](const auto& a, const auto& b) { return a.getX() < b.getX(); });
    return buttons;
}

bool XDesktop::isFrontmost(WindowId window) const
{
    // Scanning from the top, the first viewable window that is not override-redirect is the
    // topmost frame; popups and heartbeat windows are passed over.
    const std::vector<Window> stacking = childrenOf(mDisplay, DefaultRootWindow(mDisplay)); // bottom first
    for (auto child = stacking.rbegin(); child != stacking.rend(); ++child) {
        const Attributes a = attributesOf(mDisplay, *child);
        if (a.valid && !a.values.override_redirect && a.values.map_state == IsViewable)
            return *child == frameWindow(window);
    }
    return false;
}

std::string XDesktop::describeStacking() const
{
    const auto active = activeWindow();
    const auto stacking = cardinals(DefaultRootWindow(mDisplay), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    std::string lines;
    // _NET_CLIENT_LIST_STACKING is bottom first, so it is walked in reverse to print the top
    // first.
    for (auto window = stacking.rbegin(); window != stacking.rend(); ++window) {
        const auto at = bounds(*window);
        lines += "  \"" + title(*window) + "\" at " + (at ? at->toString().toStdString() : std::string("?"))
            + (isShown(*window) ? "" : ", not shown") + (active == *window ? ", active" : "") + "\n";
    }
    return lines;
}

std::vector<juce::Rectangle<int>> XDesktop::popups() const
{
    std::vector<juce::Rectangle<int>> found;
    const Window root = DefaultRootWindow(mDisplay);
    const Attributes screen = attributesOf(mDisplay, root);
    // Only direct children of the root are examined, so their x and y are already screen
    // coordinates.
    for (Window child : childrenOf(mDisplay, root)) {
        const Attributes a = attributesOf(mDisplay, child);
        if (!a.valid || !a.values.override_redirect || a.values.map_state != IsViewable)
            continue;
        const juce::Rectangle<int> at(a.values.x, a.values.y, a.values.width, a.values.height);
        // Helper windows of one pixel, or kept off the screen, show nothing.
        if (at.getWidth() > 1 && at.getHeight() > 1 && screen.valid
            && at.intersects(juce::Rectangle<int>(0, 0, screen.values.width, screen.values.height)))
            found.push_back(at);
    }
    return found;
}

juce::Image XDesktop::screenshot() const
{
    const Window root = DefaultRootWindow(mDisplay);
    const Attributes screen = attributesOf(mDisplay, root);
    if (!screen.valid)
        return {};
    const int width = screen.values.width, height = screen.values.height;
    XImage* shot = XGetImage(mDisplay, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             AllPlanes, ZPixmap);
    if (shot == nullptr)
        return {};
    juce::Image image;
    // The virtual displays are 24 bits deep, kept as 32-bit pixels in the
    // byte order of JUCE's own ARGB images: rows are copied, alpha made opaque.
    if (shot->bits_per_pixel == 32 && shot->byte_order == LSBFirst && shot->red_mask == 0xFF0000
        && shot->green_mask == 0xFF00 && shot->blue_mask == 0xFF) {
        image = juce::Image(juce::Image::ARGB, width, height, false);
        juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y) {
            juce::uint8* row = pixels.getLinePointer(y);
            // Rows may be padded past width times four bytes, so each row is copied using
            // bytes_per_line as its stride.
            std::memcpy(row, shot->data + static_cast<size_t>(y) * static_cast<size_t>(shot->bytes_per_line),
                        static_cast<size_t>(width) * 4);
            for (int x = 0; x < width; ++x)
                row[x * 4 + 3] = 0xFF;
        }
    }
    XDestroyImage(shot);
    return image;
}

void XDesktop::roundTrip() const { XSync(mDisplay, False); }

void XDesktop::movePointer(juce::Point<int> to) const
{
    // Screen -1 means the screen the pointer is on.
    XTestFakeMotionEvent(mDisplay, -1, to.x, to.y, CurrentTime);
    XSync(mDisplay, False);
}

void XDesktop::pressButton(juce::Point<int> at) const
{
    // Moving first makes the press land at the given position.
    XTestFakeMotionEvent(mDisplay, -1, at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(mDisplay, 1, True, CurrentTime);
    XSync(mDisplay, False);
}

void XDesktop::releaseButton() const
{
    // Releases button 1 wherever the pointer is now.
    XTestFakeButtonEvent(mDisplay, 1, False, CurrentTime);
    XSync(mDisplay, False);
}

void XDesktop::click(juce::Point<int> at) const
{
    XTestFakeMotionEvent(mDisplay, -1, at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(mDisplay, 1, True, CurrentTime);
    XTestFakeButtonEvent(mDisplay, 1, False, CurrentTime);
    XSync(mDisplay, False);
}

} // namespace apptest
