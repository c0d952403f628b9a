// Keeps every window's paint buffer alive while the program runs.
//
// On X11 the framework drops a window's buffer after three seconds without
// a paint, and the next paint, making a new one, sends the window's bounds
// to the server again. The window manager answers that with a configure
// event, which the framework takes for a drag of the window's title bar: it
// closes any open menu. The paint that follows three idle seconds is most
// often the menu bar drawing a title open, so the menu that press opened
// closed again at once. Asking each window once a second to paint what is
// pending (most often nothing) counts as a use of its buffer, which it then
// keeps; elsewhere it only paints what is due a little early.
#pragma once

#include <juce_events/juce_events.h>

class PaintBufferKeeper : private juce::Timer {
public:
    PaintBufferKeeper();
    ~PaintBufferKeeper() override;

private:
    void timerCallback() override;
};
