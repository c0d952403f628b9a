// The application's look: the colours of popup menus, combo boxes and labels
// as drawn, one font for all their text, and the translucent black title
// bar without title or icon.
#include "FontFallback.h"
#include "VQXStatus_LAF.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

int countPixels(const juce::Image& image, const std::function<bool(juce::Colour)>& test)
{
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            n += test(image.getPixelAt(x, y)) ? 1 : 0;
    return n;
}

bool nearBlack(juce::Colour c) { return c.getAlpha() == 0xFF && c.getRed() < 40 && c.getGreen() < 40 && c.getBlue() < 40; }
bool nearWhite(juce::Colour c) { return c.getAlpha() == 0xFF && c.getRed() > 215 && c.getGreen() > 215 && c.getBlue() > 215; }
bool grey(juce::Colour c) { return c.getRed() == c.getGreen() && c.getGreen() == c.getBlue(); }

TEST(LookAndFeel, ColoursOfItsComponents)
{
    VQXStatus_LAF look;
    const juce::LookAndFeel_V4 base;
    struct Case {
        const char* name;
        int id;
        juce::uint32 argb;
    };
    const Case cases[] = {
        { "menu background", juce::PopupMenu::backgroundColourId, 0xFF000000 },
        { "highlighted menu background", juce::PopupMenu::highlightedBackgroundColourId, 0xFFFFFFFF },
        { "menu text", juce::PopupMenu::textColourId, 0xFFFFFFFF },
        { "highlighted menu text", juce::PopupMenu::highlightedTextColourId, 0xFF000000 },
        { "combo box text", juce::ComboBox::textColourId, 0xFFFFFFFF },
        { "combo box background", juce::ComboBox::backgroundColourId, 0x00000000 },
        { "combo box outline", juce::ComboBox::outlineColourId, 0xFF555555 },
        { "combo box button", juce::ComboBox::buttonColourId, 0xFF555555 },
        { "combo box arrow", juce::ComboBox::arrowColourId, 0xFFFFFFFF },
        { "label text", juce::Label::textColourId, 0xFFFFFFFF },
        { "label background", juce::Label::backgroundColourId, 0x00000000 },
        // The rest are the base's.
        { "menu header text", juce::PopupMenu::headerTextColourId, base.findColour(juce::PopupMenu::headerTextColourId).getARGB() },
        { "focused combo box outline", juce::ComboBox::focusedOutlineColourId,
          base.findColour(juce::ComboBox::focusedOutlineColourId).getARGB() },
        { "label outline", juce::Label::outlineColourId, base.findColour(juce::Label::outlineColourId).getARGB() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(look.findColour(c.id).getARGB(), c.argb);
    }
}

// What a person sees in the unit list's drop-down: white text on black, and
// the highlighted item in black on white.
TEST(LookAndFeel, PopupMenuItemsAsDrawn)
{
    VQXStatus_LAF look;
    for (bool highlighted : { false, true }) {
        SCOPED_TRACE(highlighted ? "highlighted" : "plain");
        juce::Image item(juce::Image::ARGB, 160, 24, true);
        {
            juce::Graphics g(item);
            look.drawPopupMenuBackground(g, item.getWidth(), item.getHeight());
            look.drawPopupMenuItem(g, item.getBounds(), false, true, highlighted, false, false, "VQX16-d4e5f60", {},
                                   nullptr, nullptr);
        }
        // The text: pixels nearer its colour than the ground's (the glyphs are smoothed).
        const auto ground = highlighted ? nearWhite : nearBlack;
        const auto text = [&](juce::Colour c) { return highlighted ? c.getRed() < 0x80 : c.getRed() >= 0x80; };
        EXPECT_GT(countPixels(item, ground), 160 * 24 / 2);
        EXPECT_GT(countPixels(item, text), 40) << "no text drawn in its colour";
        EXPECT_EQ(countPixels(item, [](juce::Colour c) { return !grey(c); }), 0) << "only black, white and greys";
    }
}

// The title bar the framework draws with this look: one translucent black
// fill, no title and no icon, over whatever the window painted.
TEST(LookAndFeel, TitleBarIsTranslucentBlackOnly)
{
    VQXStatus_LAF look;
    juce::DocumentWindow window("A title that is not drawn", juce::Colours::white, juce::DocumentWindow::closeButton,
                                false);
    juce::Image icon(juce::Image::ARGB, 16, 16, true);
    icon.clear(icon.getBounds(), juce::Colours::red);
    window.setIcon(icon);

    juce::Image bar(juce::Image::ARGB, 300, 26, true);
    {
        juce::Graphics g(bar);
        look.drawDocumentWindowTitleBar(window, g, bar.getWidth(), bar.getHeight(), 30, 240, &icon, true);
    }
    EXPECT_EQ(countPixels(bar, [](juce::Colour c) { return c.getARGB() == 0xBF000000u; }), 300 * 26);

    // Over white, a quarter of the white shows through.
    juce::Image overWhite(juce::Image::RGB, 300, 26, true);
    {
        juce::Graphics g(overWhite);
        g.fillAll(juce::Colours::white);
        look.drawDocumentWindowTitleBar(window, g, overWhite.getWidth(), overWhite.getHeight(), 30, 240, &icon, false);
    }
    EXPECT_EQ(overWhite.getPixelAt(150, 13).getRed(), 0x40);
    EXPECT_EQ(countPixels(overWhite, [&](juce::Colour c) { return c == overWhite.getPixelAt(0, 0); }), 300 * 26);
}

// One font for labels, combo boxes and menus, whatever the component asks for.
TEST(LookAndFeel, OneFontForAllText)
{
    VQXStatus_LAF look;
    juce::Label label("label", "text");
    label.setFont(juce::Font(30.0f, juce::Font::bold | juce::Font::italic));
    label.setSize(400, 60);
    juce::ComboBox box;
    box.setSize(400, 60);

    const juce::Font font = look.getLabelFont(label);
    EXPECT_EQ(font.getHeight(), 13.0f);
    EXPECT_FALSE(font.isBold());
    EXPECT_FALSE(font.isItalic());
    EXPECT_FALSE(font.isUnderlined());
    EXPECT_EQ(look.getComboBoxFont(box), font);
    EXPECT_EQ(look.getPopupMenuFont(), font);
    EXPECT_EQ(font.getTypefaceName(), fontfallback::resolveTypefaceName("Century Gothic"));
}

// The face asked for when it is installed, else an installed one, so that
// text is always drawn.
TEST(LookAndFeel, TypefaceFallsBackToAnInstalledFace)
{
    const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    ASSERT_FALSE(installed.isEmpty());
    for (const juce::String& face : installed)
        EXPECT_EQ(fontfallback::resolveTypefaceName(face), face);
    EXPECT_TRUE(installed.contains(fontfallback::resolveTypefaceName("A face nobody has")));
}

} // namespace
