// Helpers for the tests of the secondary windows and their contents: the
// message loop pumped in short slices until something shows (never a plain
// wait), the pixels of a component's snapshot, and whether real desktop
// windows can be made here.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <optional>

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

// Desktop windows need a display (under Xvfb, for example); without one
// JUCE has no primary display to place them on and crashes centring a
// window. Only a display named in DISPLAY counts: with DISPLAY unset JUCE
// tries ":0", which may be another program's virtual screen.
inline bool haveDisplay()
{
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0'
        && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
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
