/*
 * Sets the colour scheme once in the constructor and routes every font request for popup menus,
 * combo boxes and labels to one helper, while the title-bar drawing ignores its layout and icon
 * arguments.
 */
#include "VQXStatus_LAF.h"

#include "FontFallback.h"

VQXStatus_LAF::VQXStatus_LAF()
{
    // Popup menus invert on highlight: white text on black becomes black text on a white
    // highlight.
    setColour(juce::PopupMenu::backgroundColourId, juce::Colours::black);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colours::white);
    setColour(juce::PopupMenu::textColourId, juce::Colours::white);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::black);
    setColour(juce::ComboBox::textColourId, juce::Colours::white);
    setColour(juce::ComboBox::backgroundColourId, juce::Colours::transparentBlack);
    setColour(juce::ComboBox::outlineColourId, juce::Colours::darkgrey);
    setColour(juce::ComboBox::buttonColourId, juce::Colours::darkgrey);
    setColour(juce::ComboBox::arrowColourId, juce::Colours::white);
    setColour(juce::Label::textColourId, juce::Colours::white);
    setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
}

VQXStatus_LAF::~VQXStatus_LAF() = default;

// The three text fonts are the same on purpose: one face and size for every
// piece of text the application draws through this look.
static juce::Font applicationFont()
{
    // The face name goes through fontfallback::resolveTypefaceName before the font is built.
    return juce::Font(fontfallback::resolveTypefaceName("Century Gothic"), 13.0f, juce::Font::plain);
}

juce::Font VQXStatus_LAF::getPopupMenuFont() { return applicationFont(); }

juce::Font VQXStatus_LAF::getComboBoxFont(juce::ComboBox&) { return applicationFont(); }

juce::Font VQXStatus_LAF::getLabelFont(juce::Label&) { return applicationFont(); }

void VQXStatus_LAF::drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics& g, int, int, int, int,
                                               const juce::Image*, bool)
{
    // Fills the whole title area with black at alpha 0xBF, about 75% opaque, and draws no title
    // text or icon.
    g.fillAll(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0xBF)));
}
