// The about box: what its content shows once built and after each tick
// (application version, the panel's firmware text, the installed driver's
// version and build), what it paints, and that its teardown leaves the main
// window's objects alone; on a private display, the real window closed
// through its owner's slot.
#include "AboutBoxWindow.h"
#include "LoaderTestSupport.h"
#include "OwnProcessScenario.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

class AboutBoxComponentProbe {
public:
    explicit AboutBoxComponentProbe(AboutBoxComponent& box) : mBox(box) {}
    juce::Label& appVersion() const { return *mBox.appVersionLabel; }
    juce::Label& fwVersion() const { return *mBox.fwVersionLabel; }
    juce::Label& driverVersion() const { return *mBox.driverVersionLabel; }
    juce::Label& copyright() const { return *mBox.copyrightLabel; }
    juce::HyperlinkButton& link() const { return *mBox.productLink; }
    const juce::Image& logo() const { return mBox.logoImage; }
    void setLogo(const juce::Image& image) const
    {
        mBox.logoImage = image;
        mBox.repaint();
    }

private:
    AboutBoxComponent& mBox;
};

namespace {

using namespace loadertest;
using namespace windowtest;

const juce::String kNotInstalled = "Driver version: <not installed>";

class AboutBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel = std::make_unique<TopComponent>(); // finds no machine here
        requestsBefore = system.requests.size();
        box = std::make_unique<AboutBoxComponent>(panel.get(), holder.get());
    }
    void TearDown() override { box = nullptr; }

    AboutBoxComponentProbe probe() { return AboutBoxComponentProbe(*box); }
    DextLoader& loader() { return *holder->loader; }
    // The reply to the box's own properties request, as the system delivers it.
    void reply(const std::vector<vqxmachine::ExtensionProperties>& found)
    {
        system.requests.back().delegate->requestFoundProperties(found);
    }
    bool driverLineBecomes(const juce::String& line)
    {
        return pumpUntil([&] { return probe().driverVersion().getText() == line; });
    }
    void setPanelFirmware(const char* text)
    {
        std::memset(panel->selectedFwText, 0, sizeof panel->selectedFwText);
        std::strncpy(panel->selectedFwText, text, sizeof panel->selectedFwText - 1);
    }

    RecordingSystem system;
    std::unique_ptr<DextLoaderHolder> holder
        = std::make_unique<DextLoaderHolder>(std::make_unique<DextLoader>(system.submitter()));
    std::unique_ptr<TopComponent> panel;
    size_t requestsBefore = 0;
    std::unique_ptr<AboutBoxComponent> box;
};

TEST_F(AboutBox, ShowsWhatIsKnownOnceBuilt)
{
    ASSERT_EQ(system.requests.size(), requestsBefore + 1) << "one properties request of its own";
    EXPECT_EQ(system.requests.back().kind, vqxmachine::RequestKind::Properties);
    EXPECT_EQ(box->getName(), "AboutBoxComponent");
    EXPECT_EQ(box->getBounds(), juce::Rectangle<int>(0, 0, 400, 300));
    EXPECT_EQ(probe().appVersion().getText(), "2.0.64");
    EXPECT_EQ(probe().fwVersion().getText(), "FW version: <>") << "until the first tick";
    EXPECT_EQ(probe().driverVersion().getText(), kNotInstalled) << "filled before the first tick";
    EXPECT_TRUE(probe().logo().isValid());
}

TEST_F(AboutBox, ApplicationVersionIsCentredInItsBox)
{
    const juce::Rectangle<int> versionBox(128, 174, 150, 24);
    EXPECT_EQ(probe().appVersion().getBounds(), versionBox);
    const auto text = pixelsWhere(snapshot(*box), versionBox, isWhitish);
    ASSERT_TRUE(text.has_value()) << "no version text drawn";
    EXPECT_NEAR(text->getCentreX(), versionBox.getCentreX(), 3);
    EXPECT_NEAR(text->getCentreY(), versionBox.getCentreY(), 3);
}

TEST_F(AboutBox, FirmwareLineFollowsThePanel)
{
    // The panel's own refresh, with no unit present.
    EXPECT_TRUE(pumpUntil([&] { return probe().fwVersion().getText() == "FW version: <no device>"; }))
        << "shows \"" << probe().fwVersion().getText() << "\"";

    panel->stopTimer(); // from here the test writes the panel's text
    for (const char* text : { "FW version: 1.0.19 (build: 7)", "FW version: 1.0.20 (build: 3)" }) {
        setPanelFirmware(text);
        EXPECT_TRUE(pumpUntil([&] { return probe().fwVersion().getText() == text; })) << text;
    }
}

TEST_F(AboutBox, DriverLineFollowsTheInstalledExtension)
{
    const std::string longest(199, '9');
    struct Case {
        const char* name;
        std::vector<vqxmachine::ExtensionProperties> found;
        juce::String line;
    };
    const Case cases[] = {
        { "version and build", { installed("1.2.3", "45") }, "Driver version: 1.2.3 (45)" },
        { "no extension installed", {}, kNotInstalled },
        { "a disabled extension still has its versions", { installed("1.2.4", "46", false) },
          "Driver version: 1.2.4 (46)" },
        { "version not ASCII", { installed("1.2\xC3\xA9", "45") }, kNotInstalled },
        { "build not ASCII", { installed("1.2.3", "4\xC3\xA9") }, kNotInstalled },
        { "version of 200 bytes", { installed(std::string(200, '1'), "45") }, kNotInstalled },
        { "build of 200 bytes", { installed("1.2.3", std::string(200, '4')) }, kNotInstalled },
        // Fits the loader's 200 bytes; the composed line is cut to 199.
        { "version of 199 bytes", { installed(longest, "45") },
          juce::String("Driver version: ") + juce::String(longest.substr(0, 199 - 16)) },
    };
    const vqxmachine::ExtensionProperties baseline = installed("0.0.1", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From a different line each time, so that the change is seen.
        reply({ baseline });
        ASSERT_TRUE(driverLineBecomes("Driver version: 0.0.1 (1)"));
        reply(c.found);
        EXPECT_TRUE(driverLineBecomes(c.line)) << "shows \"" << probe().driverVersion().getText() << "\"";
    }
}

TEST_F(AboutBox, CopyrightIsUtf8AndTheLinkNamesTheProductPage)
{
    const juce::String copyright = probe().copyright().getText();
    EXPECT_EQ(copyright, juce::String(juce::CharPointer_UTF8("\xC2\xA9 2026 Tarvo Audio")));
    EXPECT_EQ(copyright[0], static_cast<juce::juce_wchar>(0xA9)) << "the sign is one character";

    const juce::String page = "https://www.tarvo-audio.example/vqx";
    juce::HyperlinkButton& link = probe().link();
    EXPECT_EQ(link.getButtonText(), page);
    EXPECT_EQ(link.getTooltip(), page);
    EXPECT_EQ(link.getURL().toString(false), page);
    EXPECT_EQ(link.findColour(juce::HyperlinkButton::textColourId).getARGB(), 0xFF00B7FFu);
    EXPECT_EQ(link.getBounds(), juce::Rectangle<int>(0, 270, 400, 24));
}

// The logo is scaled to fit the 144 x 144 square at (128, 0), keeping its
// proportions, and centred in it; a logo that did not decode is skipped and
// the rest is drawn.
TEST_F(AboutBox, LogoFitsItsSquareAndTheTitleIsDrawn)
{
    const juce::Colour red(0xFFFF0000u);
    const auto isRed = [](juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 60 && c.getBlue() < 60; };
    struct Case {
        int width, height;
        std::optional<juce::Rectangle<int>> drawn;
    };
    const Case cases[] = {
        { 512, 256, juce::Rectangle<int>(128, 36, 144, 72) },
        { 100, 200, juce::Rectangle<int>(164, 0, 72, 144) },
        { 64, 64, juce::Rectangle<int>(128, 0, 144, 144) },
        { 0, 0, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(juce::String(c.width) + "x" + juce::String(c.height));
        juce::Image logo;
        if (c.width > 0) {
            logo = juce::Image(juce::Image::ARGB, c.width, c.height, false);
            logo.clear(logo.getBounds(), red);
        }
        probe().setLogo(logo);
        const juce::Image shot = snapshot(*box);
        EXPECT_EQ(pixelsWhere(shot, shot.getBounds(), isRed), c.drawn);
        EXPECT_EQ(shot.getPixelAt(2, 2).getARGB(), 0xBF000000u);

        const auto title = pixelsWhere(shot, { 104, 144, 200, 30 }, isWhitish);
        ASSERT_TRUE(title.has_value()) << "no title drawn";
        EXPECT_NEAR(title->getCentreX(), 204, 3);
    }
}

// The main window destroys its holder and its panel before the window in
// its slot: the box's destruction must use neither (the sanitizer build
// sees any access).
TEST_F(AboutBox, DestructionLeavesThePanelAndTheHolderAlone)
{
    ASSERT_TRUE(pumpUntil([&] { return probe().fwVersion().getText() != "FW version: <>"; }));
    holder = nullptr;
    panel = nullptr;
    box = nullptr;
}

// The real window, on a private display of the test's own process.
TEST(AboutWindow, OpensCentredAndClosesThroughItsSlot)
{
    if (!canStartDisplays())
        GTEST_SKIP() << "no virtual display (Xvfb) on this machine";
    owntest::runInOwnProcess([] {
        ASSERT_TRUE(usePrivateDisplay()) << "no private display for desktop windows";
        RecordingSystem system;
        DextLoaderHolder holder(std::make_unique<DextLoader>(system.submitter()));
        TopComponent panel;
        WindowDestroyer slot;

        auto* window = new AboutBoxWindow(&panel, &holder);
        EXPECT_EQ(window->owner, nullptr) << "the creator sets it";
        window->closeButtonPressed(); // before the creator has set the owner: nothing happens
        window->owner = &slot;
        slot.subWindow = window;

        EXPECT_FALSE(window->isUsingNativeTitleBar());
        EXPECT_TRUE(window->isOnDesktop());
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isOpaque());
        EXPECT_EQ(window->getName(), "");
        auto* content = dynamic_cast<AboutBoxComponent*>(window->getContentComponent());
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->getWidth(), 400);
        EXPECT_EQ(content->getHeight(), 300);
        EXPECT_GT(window->getHeight(), 300) << "the title bar lies above the content";
        const juce::Rectangle<int> userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        EXPECT_EQ(userArea, juce::Rectangle<int>(0, 0, 1024, 768)) << "the private display's screen";
        EXPECT_EQ(window->getBounds().getCentre(), userArea.getCentre());

        window->closeButtonPressed();
        EXPECT_EQ(slot.subWindow, nullptr);
        pumpFor(60);
    });
}

} // namespace
