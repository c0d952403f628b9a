// JUCE on Linux draws no text at all with a typeface that is not installed,
// so a requested face falls back to one that is.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace fontfallback {

// `wanted` when it is installed, else the first installed face of a short
// list of look-alikes and plain sans-serif faces, else JUCE's default
// sans-serif name.
juce::String resolveTypefaceName(const juce::String& wanted);

} // namespace fontfallback
