// The main window's one slot for a secondary window (the about window or the
// registration window). The window in the slot is owned by it; a secondary
// window's close button deletes it through its `owner` pointer to this slot.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class WindowDestroyer {
public:
    virtual ~WindowDestroyer() { destroySubWindow(); }

    // Deletes the window in the slot and empties the slot. A secondary window's
    // close button calls it on its owner: after it, that window is gone.
    void destroySubWindow()
    {
        delete subWindow;
        subWindow = nullptr;
    }

    juce::DocumentWindow* subWindow = nullptr;
};
