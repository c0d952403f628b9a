// The application's look: white text on black or transparent grounds, dark-grey
// combo-box frames, one typeface for menus, combo boxes and labels, and a
// translucent black title bar for windows whose title bar JUCE draws.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class VQXStatus_LAF : public juce::LookAndFeel_V4 {
public:
    VQXStatus_LAF();
    ~VQXStatus_LAF() override;

    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    juce::Font getLabelFont(juce::Label& label) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
};
