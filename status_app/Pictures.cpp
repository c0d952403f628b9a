/*
 * Each function hands one embedded PNG and its byte count to a single decoder that goes through
 * JUCE's image cache. The pictures are decoded on request and are not kept here.
 */
#include "Pictures.h"

#include <StatusPictures.h>

namespace pictures {

// If the bytes cannot be decoded, the image that comes back is invalid. TopComponent::paint checks
// for that before drawing.
static juce::Image decode(const char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

juce::Image panelBackground() { return decode(StatusPictures::panel_background_png, StatusPictures::panel_background_pngSize); }
juce::Image lampRedDark() { return decode(StatusPictures::lamp_red_dark_png, StatusPictures::lamp_red_dark_pngSize); }
juce::Image lampRedLit() { return decode(StatusPictures::lamp_red_lit_png, StatusPictures::lamp_red_lit_pngSize); }
juce::Image lampGreenLit() { return decode(StatusPictures::lamp_green_lit_png, StatusPictures::lamp_green_lit_pngSize); }
juce::Image lampGreenDark() { return decode(StatusPictures::lamp_green_dark_png, StatusPictures::lamp_green_dark_pngSize); }
juce::Image aboutLogo() { return decode(StatusPictures::about_logo_png, StatusPictures::about_logo_pngSize); }

} // namespace pictures
