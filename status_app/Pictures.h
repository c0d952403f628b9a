// The application's pictures, decoded through JUCE's image cache from the
// PNG data embedded in the program.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace pictures {

juce::Image panelBackground();
juce::Image lampRedDark();
juce::Image lampRedLit();
juce::Image lampGreenLit();
juce::Image lampGreenDark();
juce::Image aboutLogo();

} // namespace pictures
