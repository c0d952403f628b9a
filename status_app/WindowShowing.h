// Showing a top-level window so that it stays where it asked to be.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Makes a top-level window visible and paints it at once, before the window
// manager takes it.
void showPaintedFirst(juce::Component& window);
