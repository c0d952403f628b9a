// Helpers for the tests of the secondary windows and their contents: the
// message loop pumped in short slices until something shows (never a plain
// wait), the pixels of a component's snapshot, and a private display for
// tests of real desktop windows.
#pragma once

#include "AppHarness.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace windowtest {

// Pumps the message loop until `done` holds or `limitMs` has passed; whether it holds.
template <typename Predicate>
bool pumpUntil(Predicate done, int limitMs = 2000)
{
    constexpr int kSliceMs = 10;
    for (int pumped = 0; !done() && pumped < limitMs; pumped += kSliceMs)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(kSliceMs);
    return done();
}

inline void pumpFor(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

// What the test program sets DISPLAY to: a name that no display can have
// (Xlib finds no display number in it), so that JUCE opens none by chance.
inline constexpr const char* kNoDisplay = "no-display-unless-the-test-starts-one";

// Desktop windows need a display; without one JUCE has no primary display
// to place them on and crashes centring a window.
inline bool haveDisplay() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; }

// Whether this machine can start private displays (Xvfb is installed).
inline bool canStartDisplays()
{
    for (const char* folder : { "/usr/bin", "/bin", "/usr/local/bin" })
        if (::access((std::string(folder) + "/Xvfb").c_str(), X_OK) == 0)
            return true;
    return false;
}

// Starts a private display (no window manager) and points JUCE at it; true
// once JUCE has it. JUCE opens its display once per process, the first time
// anything uses the desktop (a component with a tooltip window does), so
// this comes first in a scenario of its own process (OwnProcessScenario.h).
// The display lasts as long as the process; the process group that the
// scenario's process leads, which the display joins, ends with it.
inline bool usePrivateDisplay()
{
    static apptest::VirtualDisplay display(apptest::VirtualDisplay::WindowManager::none);
    if (!display.running())
        return false;
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const bool opened = haveDisplay();
    // JUCE has put its own X error handlers in place by now: a display lost
    // from under the test is to fail it with a message.
    apptest::installTestXErrorHandlers();
    return opened;
}

inline juce::Image snapshot(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

// Text drawn white by the look-and-feel: all three channels high and opaque.
inline bool isWhitish(juce::Colour c)
{
    return c.getAlpha() > 200 && c.getRed() > 180 && c.getGreen() > 180 && c.getBlue() > 180;
}

// The smallest rectangle inside `area` holding every pixel that passes `test`.
template <typename Test>
std::optional<juce::Rectangle<int>> pixelsWhere(const juce::Image& image, juce::Rectangle<int> area, Test test)
{
    std::optional<juce::Rectangle<int>> found;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (test(image.getPixelAt(x, y))) {
                const juce::Rectangle<int> pixel(x, y, 1, 1);
                found = found ? found->getUnion(pixel) : pixel;
            }
    return found;
}

} // namespace windowtest
