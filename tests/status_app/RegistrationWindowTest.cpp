// The registration window: its content follows the loader's status text,
// asks for the installed properties once, and paints the text centred; the
// window's placement, and (on a private display) the real window closed
// through its owner's slot.
#include "DextRegistrarWindow.h"
#include "LoaderTestSupport.h"
#include "OwnProcessScenario.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Reads the text of the content's statusLabel. It is declared at global scope, outside the unnamed
// namespace below.
class DextRegistrarComponentProbe {
public:
    static juce::String text(const DextRegistrarComponent& content) { return content.statusLabel->getText(); }
};

namespace {

using namespace loadertest;
using namespace windowtest;

// What the content shows until its first timer tick copies the loader's status text.
const juce::String kProcessing = "Processing...";

class RegistrationContent : public ::testing::Test {
protected:
    void setStatus(const std::string& text)
    {
        // Leaves room for the terminating NUL that the memcpy below also copies into the loader's
        // fixed-size statusText.
        ASSERT_LT(text.size(), sizeof loader().statusText);
        std::memcpy(loader().statusText, text.c_str(), text.size() + 1);
    }
    DextLoader& loader() { return *holder->loader; }
    static juce::String shown(const DextRegistrarComponent& content)
    {
        return DextRegistrarComponentProbe::text(content);
    }

    // System is declared first, so it is built before the loader that is given its submitter and
    // destroyed after it.
    RecordingSystem system;
    std::unique_ptr<DextLoaderHolder> holder
        = std::make_unique<DextLoaderHolder>(std::make_unique<DextLoader>(system.submitter()));
};

TEST_F(RegistrationContent, AsksForPropertiesOnceAndShowsProcessingUntilTheFirstTick)
{
    // Set to 1 so the test can see the properties request put the comparison back to -1.
    loader().versionMatches = 1; // as a reply would have left it
    setStatus("Registering the VQX Driver, you may need to authorize the loading of the driver in System "
              "Preferences Privacy & Security.");
    // Counting requests before construction isolates the one request the constructor submits.
    const size_t before = system.requests.size();

    DextRegistrarComponent content(holder.get());
    ASSERT_EQ(system.requests.size(), before + 1);
    EXPECT_EQ(system.requests.back().kind, vqxmachine::RequestKind::Properties);
    EXPECT_EQ(loader().DoesVersionMatch(), -1) << "a properties request resets the comparison";
    EXPECT_EQ(content.getName(), "DextRegistrarComponent");
    EXPECT_EQ(content.getWidth(), 300);
    EXPECT_EQ(content.getHeight(), 200);
    EXPECT_EQ(shown(content), kProcessing);

    // pumpUntil runs the message loop until a timer tick has replaced the text.
    EXPECT_TRUE(pumpUntil([&] { return shown(content) != kProcessing; }));
    EXPECT_EQ(shown(content).toStdString(), std::string(loader().statusText));
    EXPECT_EQ(system.requests.size(), before + 1) << "ticks submit nothing";
}

TEST_F(RegistrationContent, FollowsTheLoaderStatusText)
{
    struct Case {
        const char* name;
        std::string status;
        juce::String expected;
    };
    // At 499 characters plus its NUL, this string still passes setStatus's size check.
    const std::string longest(499, 'a');
    const Case cases[] = {
        { "approval text with line feeds",
          "The VQX Driver needs your approval.\n\nOpen System Settings.",
          "The VQX Driver needs your approval.\n\nOpen System Settings." },
        { "bytes from 0x80 are one character each", "Fehler: \xE9\xFF!",
          juce::String("Fehler: ") + juce::String::charToString(0xE9) + juce::String::charToString(0xFF) + "!" },
        { "the longest status the loader keeps", longest, juce::String(longest) },
        { "an empty status", "", juce::String() },
        { "success text", "The registration of the VQX Driver was successful.\n\nYou may now use your VQX hardware.",
          "The registration of the VQX Driver was successful.\n\nYou may now use your VQX hardware." },
    };
    DextRegistrarComponent content(holder.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setStatus(c.status);
        EXPECT_TRUE(pumpUntil([&] { return shown(content) == c.expected; }))
            << "shows \"" << shown(content) << "\"";
        EXPECT_EQ(shown(content).length(), c.expected.length());
    }
}

TEST_F(RegistrationContent, WithoutAHolderKeepsProcessing)
{
    DextRegistrarComponent content(nullptr);
    pumpFor(100);
    EXPECT_EQ(shown(content), kProcessing);
}

TEST_F(RegistrationContent, PaintsTheStatusWhiteAndCentredOnTranslucentBlack)
{
    setStatus("Registering the VQX Driver.");
    DextRegistrarComponent content(holder.get());
    ASSERT_TRUE(pumpUntil([&] { return shown(content) != kProcessing; }));

    const juce::Image shot = snapshot(content);
    // Alpha 0xBF over black. Both corners are sampled well away from the text.
    EXPECT_EQ(shot.getPixelAt(5, 5).getARGB(), 0xBF000000u);
    EXPECT_EQ(shot.getPixelAt(294, 194).getARGB(), 0xBF000000u);

    // pixelsWhere gives the bounds of the whitish pixels, if there are any. The text must sit 25
    // pixels inside every edge, with its centre within 3 pixels of (150, 100).
    const auto text = pixelsWhere(shot, shot.getBounds(), isWhitish);
    ASSERT_TRUE(text.has_value()) << "no text drawn";
    EXPECT_TRUE(juce::Rectangle<int>(25, 25, 250, 150).contains(*text));
    EXPECT_NEAR(text->getCentreX(), 150, 3);
    EXPECT_NEAR(text->getCentreY(), 100, 3);
}

// The main window's holder goes before the window in its slot: destroying
// the content must not reach for it (the sanitizer build sees any access).
TEST_F(RegistrationContent, DestructionLeavesTheHolderAlone)
{
    auto content = std::make_unique<DextRegistrarComponent>(holder.get());
    ASSERT_TRUE(pumpUntil([&] { return shown(*content) != kProcessing; }));
    // The holder goes first, as in the main window's slot, so the content is destroyed while its
    // holder pointer dangles.
    holder = nullptr;
    content = nullptr;
}

TEST(RegistrationPlacement, LeftOfAndAboveTheCentre)
{
    struct Case {
        juce::Rectangle<int> area;
        int width, height;
        juce::Rectangle<int> expected;
    };
    // The cases expect x = centre x − 1.5 × width, truncated toward zero, and y = centre y −
    // height. For example, 1440 wide gives 720 − 450 = 270, and 25 + 875/2 = 462 − 200 = 262. With
    // width 301, 500 − 451.5 = 48.5 becomes 48, but −500 − 451.5 = −951.5 becomes −951.
    const Case cases[] = {
        { { 0, 25, 1440, 875 }, 300, 200, { 270, 262, 300, 200 } },
        { { 0, 0, 1024, 768 }, 300, 200, { 62, 184, 300, 200 } },
        // The centre is halved with integer division.
        { { 0, 0, 1001, 801 }, 300, 200, { 50, 200, 300, 200 } },
        // 1.5 widths of an odd width: the half pixel is cut toward zero.
        { { 0, 0, 1000, 800 }, 301, 201, { 48, 199, 301, 201 } },
        { { -1000, 0, 1000, 800 }, 301, 200, { -951, 200, 301, 200 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area.toString() + " " + juce::String(c.width) + "x" + juce::String(c.height));
        EXPECT_EQ(registrationWindowBounds(c.area, c.width, c.height), c.expected);
    }
}

// Real windows, on a private display of each test's own process.
class RegistrationWindow : public RegistrationContent {
protected:
    void SetUp() override
    {
        // Without a way to start a virtual display, these window tests are skipped rather than
        // failed.
        if (!canStartDisplays())
            GTEST_SKIP() << "no virtual display (Xvfb) on this machine";
    }
    WindowDestroyer slot;
};

TEST_F(RegistrationWindow, OpensPlacedAndClosesThroughItsSlot)
{
    // The body runs through runInOwnProcess, so the private display and the desktop window belong
    // to that run alone.
    owntest::runInOwnProcess([this] {
        ASSERT_TRUE(usePrivateDisplay()) << "no private display for desktop windows";
        setStatus("Registering the VQX Driver.");
        auto* window = new DextRegistrarWindow(&slot, holder.get());
        // The slot holds the window. Closing through the owner clears subWindow, which is checked
        // below.
        slot.subWindow = window;

        EXPECT_EQ(window->getName(), "VQX Driver Registration");
        EXPECT_TRUE(window->isUsingNativeTitleBar());
        EXPECT_TRUE(window->isOnDesktop());
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isOpaque());
        EXPECT_EQ(window->owner, &slot);
        const juce::Rectangle<int> userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        // At 1024 × 768, the expected bounds are those of the second placement case: (62, 184).
        EXPECT_EQ(userArea, juce::Rectangle<int>(0, 0, 1024, 768)) << "the private display's screen";
        EXPECT_EQ(window->getBounds(), registrationWindowBounds(userArea, 300, 200));
        auto* content = dynamic_cast<DextRegistrarComponent*>(window->getContentComponent());
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->getBounds().getWidth(), 300);
        EXPECT_TRUE(pumpUntil([&] { return shown(*content) == "Registering the VQX Driver."; }));

        window->closeButtonPressed();
        EXPECT_EQ(slot.subWindow, nullptr);
        // Lets the message loop run for a while after the close.
        pumpFor(60);
    });
}

TEST_F(RegistrationWindow, CloseWithoutAnOwnerLeavesTheWindowOpen)
{
    owntest::runInOwnProcess([this] {
        ASSERT_TRUE(usePrivateDisplay()) << "no private display for desktop windows";
        // With no owner, the close button does nothing: the slot still points at the window and
        // the window stays visible.
        slot.subWindow = new DextRegistrarWindow(nullptr, holder.get());
        slot.subWindow->closeButtonPressed();
        ASSERT_NE(slot.subWindow, nullptr);
        EXPECT_TRUE(slot.subWindow->isVisible());
    });
}

} // namespace
