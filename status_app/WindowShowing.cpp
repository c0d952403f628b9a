#include "WindowShowing.h"

// The framework sends a window's bounds again with its first paint, as it
// last read them back. Read while the window manager is still framing the
// window, they can be the place of a frame still at the screen's origin,
// and the window would move there. Painted now, before the window manager
// has the window, it sends the place it asked for. (The framework paints at
// once itself only a window put on the desktop while visible, as one made
// anew for Always On Top; these windows are put there hidden.)
void showPaintedFirst(juce::Component& window)
{
    window.setVisible(true);
    if (auto* peer = window.getPeer())
        peer->performAnyPendingRepaintsNow();
}
