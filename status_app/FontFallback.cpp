#include "FontFallback.h"

namespace fontfallback {

juce::String resolveTypefaceName(const juce::String& wanted)
{
    // Listing the installed faces scans the font folders: do it once.
    static const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    for (auto candidate : { wanted, juce::String("URW Gothic"), juce::String("DejaVu Sans"),
                            juce::String("Liberation Sans"), juce::String("FreeSans") }) {
        const int index = installed.indexOf(candidate, true);
        if (index >= 0)
            return installed[index];
    }
    return juce::Font::getDefaultSansSerifFontName();
}

} // namespace fontfallback
