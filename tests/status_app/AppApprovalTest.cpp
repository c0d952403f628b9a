// The status application on a machine that asks the user to approve a new
// driver extension, and on one that holds the same version already: the
// texts its registration window shows on each road, read off the screen.
#include "AppFixture.h"
#include "DextRegistrarWindow.h"
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using namespace apptest;
using loadertest::kAlreadyInstalled;
using loadertest::kRegistered;
using machinetest::MachineSetup;
using machinetest::TestMachine;

const std::string kRegistering = "Registering the VQX Driver, you may need to authorize the loading of the driver in "
                                 "System Preferences Privacy & Security.";
const std::string kApprovalNeeded
    = "You must approve the driver in System Preferences Security & Privacy in order to use the VQX Driver.\n\n"
      "Please press \"Open System Settings\" on the dialog and proceed to allow the driver.";

// The registration window's content showing `text`, drawn by the program's
// own component, as the screen shows it: the translucent black fill over
// nothing reads as black.
juce::Image drawnStatus(const std::string& text)
{
    loadertest::RecordingSystem system;
    DextLoaderHolder holder(std::make_unique<DextLoader>(system.submitter()));
    std::memcpy(holder.loader->statusText, text.c_str(), text.size() + 1);
    DextRegistrarComponent content(&holder);
    content.timerCallback(); // the first tick takes the text
    const juce::Image drawn = content.createComponentSnapshot(content.getLocalBounds(), true, 1.0f);
    juce::Image screen(juce::Image::RGB, drawn.getWidth(), drawn.getHeight(), true);
    juce::Graphics(screen).drawImageAt(drawn, 0, 0);
    return screen;
}

// Pixels of the status label's area where the screen and a drawing differ.
int differingPixels(const juce::Image& screen, juce::Point<int> window, const juce::Image& drawn)
{
    int differing = 0;
    for (int y = 25; y < 175; ++y)
        for (int x = 25; x < 275; ++x) {
            const juce::Colour a = screen.getPixelAt(window.x + x, window.y + y);
            const juce::Colour b = drawn.getPixelAt(x, y);
            differing += std::abs(a.getBrightness() - b.getBrightness()) > 0.25f ? 1 : 0;
        }
    return differing;
}

class AppApprovalTest : public AppTest {
protected:
    // This process draws the expected pictures with the program's own
    // component, which needs no display; but JUCE, asked for one, would
    // attach to ":0", which may be this test's private display, and end the
    // process when that display ends. Point it at one that cannot exist.
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        previousDisplay() = display ? std::optional<std::string>(display) : std::nullopt;
        ::setenv("DISPLAY", ":65535", 1);
    }
    static void TearDownTestSuite()
    {
        if (previousDisplay())
            ::setenv("DISPLAY", previousDisplay()->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    static std::optional<std::string>& previousDisplay()
    {
        static std::optional<std::string> display;
        return display;
    }

    // Waits until the registration window shows exactly `text`.
    bool windowShows(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        const juce::Image drawn = drawnStatus(text);
        const auto window = waitForWindow("VQX Driver Registration");
        if (!window)
            return false;
        return waitForScreen(
                   display,
                   [&](const juce::Image& shot) { return differingPixels(shot, window->getPosition(), drawn) < 20; },
                   timeout)
            .isValid();
    }
    bool awaitingApproval(TestMachine& machine)
    {
        return machine.control("list").text.find("awaiting approval: " VQX_DEXT_IDENTIFIER) != std::string::npos;
    }
};

// The first start registers the driver; the machine asks for the user's
// approval, the window says so, and the user's approval finishes it.
TEST_F(AppApprovalTest, TheApprovalTextShowsUntilTheUserApproves)
{
    TestMachine machine(MachineSetup({ "16" }, false, {}, { "--require-approval" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    ASSERT_TRUE(machinetest::waitUntil([&] { return awaitingApproval(machine); })) << "no approval asked";
    EXPECT_TRUE(windowShows(kApprovalNeeded)) << "no approval text";
    const auto main = waitForWindow("VQX Status");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(lampShowsUnits(main->getPosition())) << "units before the approval";

    ASSERT_EQ(machine.control("approve").status, 0u);
    EXPECT_TRUE(windowShows(kRegistered)) << "no success text";
    EXPECT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); })) << "no units";
    EXPECT_EQ(app.quit(), 0);
}

// Closing the window while approval is pending takes only the window:
// "Register..." opens a new one at once (the slot is empty), which shows the
// registering text again while the machine still waits, and the approval
// finishes the registration.
TEST_F(AppApprovalTest, ClosingTheWindowWhileApprovalIsPendingEmptiesItsSlot)
{
    TestMachine machine(MachineSetup({ "16" }, false, {}, { "--require-approval" }));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    ASSERT_TRUE(machinetest::waitUntil([&] { return awaitingApproval(machine); })) << "no approval asked";
    ASSERT_TRUE(windowShows(kApprovalNeeded));

    ASSERT_TRUE(closeThroughTitleBar("VQX Driver Registration"));
    EXPECT_TRUE(machinetest::waitUntil([&] { return display.visibleWindows("VQX Driver Registration").empty(); }))
        << "the window stays";
    EXPECT_TRUE(awaitingApproval(machine)) << "closing the window ended the request";

    const auto main = waitForWindow("VQX Status");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(chooseUntil(*main, kDriverMenu, kRegisterItem,
                            [&] { return !display.visibleWindows("VQX Driver Registration").empty(); }))
        << "no new registration window";
    EXPECT_TRUE(windowShows(kRegistering)) << "the new window does not show the registering text";

    ASSERT_EQ(machine.control("approve").status, 0u);
    EXPECT_TRUE(windowShows(kRegistered)) << "no success text";
    EXPECT_EQ(display.visibleWindows("VQX Driver Registration").size(), 1u);
    EXPECT_EQ(app.quit(), 0);
}

struct SameVersionCase {
    const char* name;
    bool developerMode;
    const std::string* text; // what the window shows at the end
};

void PrintTo(const SameVersionCase& c, std::ostream* os) { *os << c.name; }

class AppSameVersionTest : public AppApprovalTest, public ::testing::WithParamInterface<SameVersionCase> { };

// The bundle's version is installed: "Register..." activates it again.
// Outside developer mode the machine finishes the request without a
// question; in developer mode it asks, and the loader's replace decision
// cancels the same version (code 11).
TEST_P(AppSameVersionTest, RegisteringTheInstalledVersionAgain)
{
    const auto& c = GetParam();
    TestMachine machine(MachineSetup({ "16" }, true, {},
                                     c.developerMode ? std::vector<std::string> { "--developer-mode" }
                                                     : std::vector<std::string> {}));
    ASSERT_TRUE(machine.running());
    StatusApp app(machine, display, home);
    EXPECT_TRUE(app.process().waitForLine("Info has been received."));
    const auto main = waitForWindow("VQX Status");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); }));

    EXPECT_TRUE(chooseUntil(*main, kDriverMenu, kRegisterItem,
                            [&] { return !display.visibleWindows("VQX Driver Registration").empty(); }))
        << "no registration window";
    EXPECT_TRUE(windowShows(*c.text));
    EXPECT_TRUE(machinetest::waitUntil([&] { return lampShowsUnits(main->getPosition()); }))
        << "the installed driver no longer runs the unit";
    EXPECT_EQ(app.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AppSameVersionTest,
                         ::testing::Values(SameVersionCase { "FinishesOutsideDeveloperMode", false, &kRegistered },
                                           SameVersionCase { "CancelledInDeveloperMode", true, &kAlreadyInstalled }),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
