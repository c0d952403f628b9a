// The main window built in this process: its start-up poll and the one
// automatic registration, the window state and always-on-top choice from the
// settings file, the commands and ticks of its menus, its one slot for a
// secondary window, and the first paint of each of the application's
// windows. A window needs a display, an application object and a home folder
// of the test's own, so each scenario runs in a process of its own
// (OwnProcessScenario.h) whose JUCE attaches to a private virtual display
// before it makes any window; the loader's requests go to a recording
// system, and the menus are driven through the window's own menu-bar model.
#include "AboutBoxWindow.h"
#include "AppHarness.h"
#include "DextRegistrarWindow.h"
#include "LoaderTestSupport.h"
#include "OwnProcessScenario.h"
#include "PanelProbe.h"
#include "SteppedWindowManager.h"
#include "VQXStatusApplication.h"

#include <gtest/gtest.h>
// JUCE's own dispatch of one descriptor's events (see dispatchXEventsOnly).
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace loadertest;
using owntest::runInOwnProcess;
using vqxmachine::RequestKind;
using MainWindow = VQXStatusApplication::MainWindow;
using namespace std::chrono_literals;

struct passwd gAccount {};
const struct passwd* testAccount() { return &gAccount; }

// What a main window needs in this process: a private display, a home
// folder (settings under .config, preferences under Library), the machine
// the test names (none by default), and the application object whose
// command manager the menus watch.
class WindowWorld {
public:
    using WindowManager = apptest::VirtualDisplay::WindowManager;
    explicit WindowWorld(const std::string& machineSocket = {}, WindowManager windowManager = WindowManager::openbox)
        : display(windowManager)
    {
        if (!display.running())
            return;
        ::setenv("DISPLAY", display.name().c_str(), 1);
        home = folder.path();
        ::setenv("HOME", home.c_str(), 1);
        gAccount = {};
        gAccount.pw_dir = home.data();
        VQX_PreferencesFile::accountLookup = testAccount;
        ::setenv("VQX_MACHINE_SOCKET", machineSocket.empty() ? (home + "/no-machine.sock").c_str() : machineSocket.c_str(),
                 1);
        application = std::make_unique<VQXStatusApplication>();
    }
    bool ready() const { return application != nullptr; }

    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>("VQX Status", system.submitter()); }

    size_t requestsOf(RequestKind kind) const
    {
        return static_cast<size_t>(std::count_if(system.requests.begin(), system.requests.end(),
                                                 [&](const auto& r) { return r.kind == kind; }));
    }

    juce::File settingsFile() const { return apptest::settingsFileIn(juce::File(home)); }
    juce::File preferencesFile() const { return apptest::preferencesFileIn(juce::File(home)); }
    void writeSettings(const char* version, const char* windowState, const char* alwaysOnTop) const
    {
        ASSERT_TRUE(apptest::writeSettingsIn(juce::File(home), version, windowState, alwaysOnTop));
    }
    // A value in the settings file as written; "<absent>" when missing.
    std::string setting(const char* key) const { return apptest::settingIn(juce::File(home), key); }

    const apptest::VirtualDisplay& desktop() const { return display; }

    RecordingSystem system;

private:
    apptest::VirtualDisplay display; // first made, last gone
    machinetest::TempFolder folder;
    std::string home;
    std::unique_ptr<VQXStatusApplication> application;
};

// A menu's items as (id, text, enabled, ticked).
struct Item {
    int id;
    std::string text;
    bool enabled;
    bool ticked;
    bool operator==(const Item&) const = default;
};

void PrintTo(const Item& item, std::ostream* os)
{
    *os << "{" << item.id << " \"" << item.text << "\"" << (item.enabled ? "" : " disabled")
        << (item.ticked ? " ticked" : "") << "}";
}

std::vector<Item> itemsOf(const juce::PopupMenu& menu)
{
    std::vector<Item> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
        const auto& item = it.getItem();
        items.push_back({ item.itemID, item.text.toStdString(), item.isEnabled, item.isTicked });
    }
    return items;
}

bool ticked(MainWindow& window, int command)
{
    for (const Item& item : itemsOf(window.getMenuForIndex(0, "Options")))
        if (item.id == command)
            return item.ticked;
    ADD_FAILURE() << "no item " << command;
    return false;
}

// The desktop window in front of the others.
juce::Component* frontWindow()
{
    juce::Desktop& desktop = juce::Desktop::getInstance();
    return desktop.getNumComponents() > 0 ? desktop.getComponent(desktop.getNumComponents() - 1) : nullptr;
}

// Dispatches the X events that have reached this process's JUCE, and sends
// its requests on, without running its timers: JUCE's own callback for its
// X connection, whose socket is the one connected to the display's.
void dispatchXEventsOnly()
{
    for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds()) {
        sockaddr_un peer {};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX
            || size <= offsetof(sockaddr_un, sun_path))
            continue;
        // An abstract name starts with a zero byte.
        const std::string path(peer.sun_path, size - offsetof(sockaddr_un, sun_path));
        if (path.find(".X11-unix/X") != std::string::npos)
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
    }
}

void bundleWithExtension(const FakeApplication& app) { app.addExtension("VQXDriver.dext", DextLoader::kDextIdentifier, "2.0.64", "10"); }

} // namespace

// The window around the status panel: its title, its buttons, the panel as
// its content under the window's own menu bar, and sizes from the panel's
// up to twice them; the window is not opaque, so the panel's translucent
// black is what shows.
TEST(MainWindow, IsBuiltAroundTheStatusPanel)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        bundleWithExtension(app);
        auto window = world.makeWindow();

        juce::JUCEApplication* application = juce::JUCEApplication::getInstance();
        ASSERT_NE(application, nullptr);
        EXPECT_EQ(application->getApplicationName(), "VQX Status");
        EXPECT_EQ(application->getApplicationVersion(), "2.0.64");
        EXPECT_EQ(window->getName(), "VQX Status");
        EXPECT_TRUE(window->isUsingNativeTitleBar());
        EXPECT_EQ(window->getDesktopWindowStyleFlags() & (juce::ComponentPeer::windowHasMinimiseButton
                                                          | juce::ComponentPeer::windowHasMaximiseButton
                                                          | juce::ComponentPeer::windowHasCloseButton),
                  juce::ComponentPeer::windowHasMinimiseButton | juce::ComponentPeer::windowHasCloseButton);
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isOpaque());
        EXPECT_EQ(window->getContentComponent(), window->statusPanel());
        EXPECT_EQ(window->statusPanel()->getBounds(), juce::Rectangle<int>(0, 22, 280, 85));
        EXPECT_EQ(window->getHeight(), 107);
        const juce::ComponentBoundsConstrainer* limits = window->getConstrainer();
        ASSERT_NE(limits, nullptr);
        EXPECT_EQ(juce::Rectangle<int>(limits->getMinimumWidth(), limits->getMinimumHeight(), limits->getMaximumWidth(),
                                       limits->getMaximumHeight()),
                  juce::Rectangle<int>(280, 107, 560, 192));
        ASSERT_NE(window->loaderHolder(), nullptr);
        EXPECT_NE(window->loaderHolder()->loader, nullptr);
    });
}

// The first properties reply decides once whether the bundle's copy is
// registered: when no enabled copy is installed or the bundle's is newer,
// and only when the bundle holds the extension.
TEST(MainWindow, StartUpPollRegistersOnceWhenTheFirstReplyAsksForIt)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";

        enum class Reply { Failed, Empty, Installed };
        struct Case {
            const char* name;
            bool extensionInBundle; // 2.0.64 (10)
            Reply reply;
            const char* shortVersion;
            const char* build;
            bool enabled;
            bool registers;
        };
        const Case cases[] = {
            { "nothing installed", true, Reply::Empty, "", "", false, true },
            { "the same copy installed", true, Reply::Installed, "2.0.64", "10", true, false },
            { "an older version installed", true, Reply::Installed, "2.0.63", "99", true, true },
            { "an older build installed", true, Reply::Installed, "2.0.64", "9", true, true },
            { "a newer version installed", true, Reply::Installed, "2.0.65", "1", true, false },
            { "a newer build installed", true, Reply::Installed, "2.0.64", "11", true, false },
            { "the same copy installed, disabled", true, Reply::Installed, "2.0.64", "10", false, true },
            { "a newer version installed, disabled", true, Reply::Installed, "2.0.65", "1", false, true },
            { "no extension in the bundle, nothing installed", false, Reply::Empty, "", "", false, false },
            { "no extension in the bundle, an older one installed", false, Reply::Installed, "2.0.63", "1", true,
              false },
            { "a failed properties request is no reply", true, Reply::Failed, "", "", false, false },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeApplication app;
            if (c.extensionInBundle)
                bundleWithExtension(app);
            world.system.requests.clear();
            auto window = world.makeWindow();
            EXPECT_TRUE(window->isTimerRunning());
            EXPECT_EQ(window->getTimerInterval(), 20);
            // The loader's own request, and one more when the bundle holds the extension.
            EXPECT_EQ(world.requestsOf(RequestKind::Properties), c.extensionInBundle ? 2u : 1u);

            {
                StreamCapture out(stdout);
                window->timerCallback();
                EXPECT_EQ(out.text(), "") << "no reply yet";
                EXPECT_TRUE(window->isTimerRunning());
            }

            auto& delegate = *world.system.requests.front().delegate;
            if (c.reply == Reply::Failed)
                delegate.requestDidFailWithError(1, "no machine");
            else if (c.reply == Reply::Empty)
                delegate.requestFoundProperties({});
            else
                delegate.requestFoundProperties({ installed(c.shortVersion, c.build, c.enabled) });

            StreamCapture out(stdout);
            window->timerCallback();
            const bool replied = c.reply != Reply::Failed;
            EXPECT_EQ(out.text(), replied ? "Info has been received.\n" : "");
            EXPECT_EQ(window->isTimerRunning(), !replied);
            EXPECT_EQ(world.requestsOf(RequestKind::Activation), c.registers ? 1u : 0u);
            EXPECT_EQ(world.requestsOf(RequestKind::Deactivation), 0u);
            EXPECT_EQ(dynamic_cast<DextRegistrarWindow*>(window->subWindow) != nullptr, c.registers);
        }
    });
}

// The settings file of one run places the window of the next: a file of this
// version with a window state restores the always-on-top choice, and the
// window's place when the framework takes the state and it has no negative
// numbers; otherwise the window starts centred, and with no state or another
// version not on top. A window the window manager has not placed yet (none is
// here: nothing runs the event loop) writes back what it read, or the centred
// place.
TEST(MainWindow, SettingsPlaceTheWindowAndKeepItsAlwaysOnTopChoice)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        bundleWithExtension(app);
        const juce::Rectangle<int> userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        const juce::Rectangle<int> centred = juce::Rectangle<int>(280, 107).withCentre(userArea.getCentre());

        struct Stored {
            const char* version;
            const char* windowState;
            const char* alwaysOnTop;
        };
        struct Case {
            const char* name;
            std::optional<Stored> stored; // none: no settings file
            std::optional<juce::Point<int>> at; // none: centred
            bool onTop;
        };
        const Case cases[] = {
            { "no settings file", std::nullopt, std::nullopt, false },
            { "restored, on top", Stored { "33570905", "100 120 280 107", "1" }, juce::Point<int>(100, 120), true },
            { "restored, not on top", Stored { "33570905", "90 60 300 120", "0" }, juce::Point<int>(90, 60), false },
            // The frame's corner is asked for while the frame is not known.
            { "restored with its frame", Stored { "33570905", "100 120 280 107 frame 20 1 1 1", "0" },
              juce::Point<int>(99, 100), false },
            { "another version", Stored { "1", "100 120 280 107", "1" }, std::nullopt, false },
            { "no window state", Stored { "33570905", "", "1" }, std::nullopt, false },
            { "a window state the framework refuses", Stored { "33570905", "not a window state", "1" }, std::nullopt,
              true },
            { "negative numbers", Stored { "33570905", "-100 -50 280 107", "1" }, std::nullopt, true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            world.settingsFile().deleteFile();
            if (c.stored)
                world.writeSettings(c.stored->version, c.stored->windowState, c.stored->alwaysOnTop);
            auto window = world.makeWindow();
            EXPECT_EQ(window->isAlwaysOnTop(), c.onTop);
            EXPECT_EQ(window->getBounds().toString(), (c.at ? window->getBounds().withPosition(*c.at) : centred).toString());
            EXPECT_TRUE(ticked(*window, MainWindow::kAlwaysOnTopCommand) == c.onTop);

            window = nullptr;
            EXPECT_EQ(world.setting("version"), "33570905");
            EXPECT_EQ(world.setting("windowstate"), c.at ? c.stored->windowState : centred.toString().toStdString());
            EXPECT_EQ(world.setting("alwaysOnTop"), c.onTop ? "1" : "0");
        }
    });
}

// The main, about and registration windows each paint once before the
// window manager takes them. The framework sends a window's bounds again with its first paint, as it
// last read them back; a program that reads them while the window manager
// is still framing the window (as one on a busy machine can) finds it at the
// screen's corner, and with its first paint still to come it would ask to go
// there. Here the window manager stops half way, JUCE reads its X events,
// then makes the paint its next timer tick would make, and the window
// manager goes on.
TEST(MainWindow, PaintedBeforeTheWindowManagerTakesItEachWindowGoesWhereItAsked)
{
    runInOwnProcess([] {
        WindowWorld world({}, WindowWorld::WindowManager::none);
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        const apptest::XDesktop::Frame frame { 1, 1, 20, 1 };
        apptest::SteppedWindowManager windowManager(world.desktop().name(), frame);
        ASSERT_TRUE(windowManager.running());
        FakeApplication app;
        bundleWithExtension(app);
        TopComponent panel;
        DextLoaderHolder holder(std::make_unique<DextLoader>(world.system.submitter()));

        struct Case {
            const char* name;
            std::function<std::unique_ptr<juce::DocumentWindow>()> make;
        };
        const Case cases[] = {
            { "main window", [&] { return world.makeWindow(); } },
            { "about window", [&] { return std::make_unique<AboutBoxWindow>(&panel, &holder); } },
            { "registration window", [&] { return std::make_unique<DextRegistrarWindow>(nullptr, &holder); } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto window = c.make();
            const juce::Point<int> asked = window->getPosition();
            ASSERT_GT(std::min(asked.x, asked.y), 50) << "a place the screen's corner cannot be mistaken for";

            dispatchXEventsOnly(); // the map request goes out
            ASSERT_TRUE(windowManager.takeNextWindow(10s)) << "the window was not mapped";
            dispatchXEventsOnly(); // JUCE hears of the frame, still at the screen's origin
            juce::ComponentPeer* peer = window->getPeer();
            ASSERT_NE(peer, nullptr);
            peer->performAnyPendingRepaintsNow();
            (void)peer->isMinimised(); // a round trip: what the paint asked for has reached the server
            windowManager.placeAndShow();
            dispatchXEventsOnly();

            const auto handle = reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle());
            const auto client = world.desktop().desktop().bounds(handle);
            ASSERT_TRUE(client);
            const juce::Point<int> framed = asked + juce::Point<int>(frame.left, frame.top);
            EXPECT_EQ(client->getPosition().toString(), framed.toString());
        }
    });
}

// The menu bar: the application menu with "About VQX Status", then "Options"
// and "Driver"; every item enabled, only the Options items ever ticked.
TEST(MainWindow, MenusListTheirCommands)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        bundleWithExtension(app);
        auto window = world.makeWindow();

        EXPECT_EQ(window->getMenuBarNames(), juce::StringArray({ "Options", "Driver" }));
        EXPECT_EQ(itemsOf(window->getMenuForIndex(0, "Options")),
                  (std::vector<Item> { { 3000, "Always On Top", true, false },
                                       { 5000, "Pro Tools Low Latency Mode", true, true } }));
        EXPECT_EQ(itemsOf(window->getMenuForIndex(1, "Driver")),
                  (std::vector<Item> { { 7000, "Register...", true, false },
                                       { 8000, "Deregister...", true, false },
                                       { 9000, "Reset Timing", true, false } }));
        EXPECT_TRUE(itemsOf(window->getMenuForIndex(2, "")).empty());

        auto* bar = dynamic_cast<juce::MenuBarComponent*>(window->getMenuBarComponent());
        ASSERT_NE(bar, nullptr);
        juce::MenuBarModel* model = bar->getModel();
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->getMenuBarNames(), juce::StringArray({ "VQX Status", "Options", "Driver" }));
        EXPECT_EQ(itemsOf(model->getMenuForIndex(0, "VQX Status")),
                  (std::vector<Item> { { 6000, "About VQX Status", true, false } }));
        EXPECT_EQ(itemsOf(model->getMenuForIndex(2, "Driver")).size(), 3u);

        // The bar's items reach the window's commands.
        model->menuItemSelected(6000, 0);
        EXPECT_NE(dynamic_cast<AboutBoxWindow*>(window->subWindow), nullptr);
        model->menuItemSelected(3000, 1);
        EXPECT_TRUE(window->isAlwaysOnTop());

        // "Always On Top" toggles, and the tick follows.
        window->menuItemSelected(3000, 0);
        EXPECT_FALSE(window->isAlwaysOnTop());
        EXPECT_FALSE(ticked(*window, 3000));
        window->menuItemSelected(3000, 0);
        EXPECT_TRUE(window->isAlwaysOnTop());
        EXPECT_TRUE(ticked(*window, 3000));

        // Numbers that are no command change nothing.
        const size_t requests = world.system.requests.size();
        juce::DocumentWindow* const open = window->subWindow;
        for (int id : { 0, 1, 4000, 6001, 10000 })
            window->menuItemSelected(id, 0);
        EXPECT_EQ(world.system.requests.size(), requests);
        EXPECT_EQ(window->subWindow, open);
        EXPECT_TRUE(window->isAlwaysOnTop());
        EXPECT_EQ(lowLatencyEnabled, 1);
    });
}

// "Pro Tools Low Latency Mode" is ticked only for a stored 1; choosing it
// stores 0 after 1 and 1 after anything else, and writes the file at once.
TEST(MainWindow, LowLatencyCommandStoresOneUnlessItWasOne)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        bundleWithExtension(app);
        struct Case {
            const char* stored;
            bool tickedBefore;
            int32_t after;
        };
        const Case cases[] = { { "1", true, 0 }, { "0", false, 1 }, { "2", false, 1 }, { "-3", false, 1 } };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("ENABLED ") + c.stored);
            ASSERT_TRUE(world.preferencesFile().getParentDirectory().createDirectory());
            ASSERT_TRUE(world.preferencesFile().replaceWithText(
                juce::String("<PREFERENCES><VQX_LL_PT ENABLED=\"") + c.stored + "\"/></PREFERENCES>"));
            lowLatencyEnabled = 1;
            auto window = world.makeWindow();
            EXPECT_EQ(ticked(*window, MainWindow::kLowLatencyCommand), c.tickedBefore);

            window->menuItemSelected(MainWindow::kLowLatencyCommand, 0);
            EXPECT_EQ(lowLatencyEnabled, c.after);
            EXPECT_TRUE(world.preferencesFile().loadFileAsString().contains(
                juce::String("<VQX_LL_PT ENABLED=\"") + juce::String(c.after) + "\"/>"))
                << "written at once";
            EXPECT_EQ(ticked(*window, MainWindow::kLowLatencyCommand), c.after == 1);
        }
    });
}

// The about window and the registration window share one slot: while one is
// open the other is not made, the requests still go out, and the open one
// comes to the front instead; its close button empties the slot.
TEST(MainWindow, OneSecondaryWindowAtATime)
{
    runInOwnProcess([] {
        WindowWorld world;
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        bundleWithExtension(app);
        auto window = world.makeWindow();
        WindowDestroyer* const slot = window.get();

        // The about window, opened before the first reply, which asks for a
        // registration: the activation goes out, the about window stays.
        window->menuItemSelected(MainWindow::kAboutCommand, 0);
        auto* about = dynamic_cast<AboutBoxWindow*>(window->subWindow);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->owner, slot);
        EXPECT_TRUE(about->isVisible());
        const juce::Rectangle<int> userArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        EXPECT_EQ(about->getBounds().getCentre(), userArea.getCentre());
        // Its own title bar, as the look draws it: translucent black over the
        // window's background (opaque where the display cannot show a
        // translucent window), with nothing on it but the close button.
        EXPECT_FALSE(about->isUsingNativeTitleBar());
        EXPECT_EQ(about->getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasTitleBar, 0);
        ASSERT_GT(about->getTitleBarHeight(), 4);
        const juce::Colour band = about->getBackgroundColour().overlaidWith(juce::Colour(0xBF000000u));
        const juce::Image bar = about->createComponentSnapshot(
            { 2, 2, about->getWidth() - 60, about->getTitleBarHeight() - 4 }, false);
        int other = 0;
        for (int y = 0; y < bar.getHeight(); ++y)
            for (int x = 0; x < bar.getWidth(); ++x)
                other += bar.getPixelAt(x, y) != band ? 1 : 0;
        EXPECT_EQ(other, 0) << "title bar pixels that are not " << band.toDisplayString(true);
        world.system.requests.front().delegate->requestFoundProperties({});
        window->timerCallback();
        EXPECT_EQ(world.requestsOf(RequestKind::Activation), 1u);
        EXPECT_EQ(window->subWindow, about);

        // Again, with the main window over it: the same window comes to the front.
        window->toFront(false);
        ASSERT_EQ(frontWindow(), window.get());
        window->menuItemSelected(MainWindow::kAboutCommand, 0);
        EXPECT_EQ(window->subWindow, about) << "no second about window";
        EXPECT_EQ(frontWindow(), about);
        window->menuItemSelected(MainWindow::kDeregisterCommand, 1);
        EXPECT_EQ(world.system.requests.back().kind, RequestKind::Deactivation);
        EXPECT_EQ(window->subWindow, about);

        about->closeButtonPressed();
        EXPECT_EQ(window->subWindow, nullptr);

        // "Register..." into the empty slot: the registration window, whose
        // properties request goes before the activation.
        const size_t before = world.system.requests.size();
        window->menuItemSelected(MainWindow::kRegisterCommand, 1);
        auto* registration = dynamic_cast<DextRegistrarWindow*>(window->subWindow);
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(registration->owner, slot);
        EXPECT_EQ(registration->getName(), "VQX Driver Registration");
        EXPECT_TRUE(registration->isUsingNativeTitleBar());
        EXPECT_EQ(registration->getBounds(), registrationWindowBounds(userArea, 300, 200));
        ASSERT_EQ(world.system.requests.size(), before + 2);
        EXPECT_EQ(world.system.requests[before].kind, RequestKind::Properties);
        EXPECT_EQ(world.system.requests[before + 1].kind, RequestKind::Activation);

        window->toFront(false);
        window->menuItemSelected(MainWindow::kAboutCommand, 0);
        EXPECT_EQ(window->subWindow, registration) << "no about window over the registration window";
        EXPECT_EQ(frontWindow(), registration);
        window->menuItemSelected(MainWindow::kDeregisterCommand, 1);
        EXPECT_EQ(world.system.requests.back().kind, RequestKind::Deactivation);
        EXPECT_EQ(window->subWindow, registration) << "no second registration window";

        registration->closeButtonPressed();
        EXPECT_EQ(window->subWindow, nullptr);
        window->menuItemSelected(MainWindow::kDeregisterCommand, 1);
        EXPECT_NE(dynamic_cast<DextRegistrarWindow*>(window->subWindow), nullptr);
        EXPECT_EQ(world.system.requests.back().kind, RequestKind::Deactivation);
    });
}

// "Reset Timing" asks every unit's driver for one streaming reset and
// leaves the panel as it is: errors not yet acknowledged stay shown. A click
// on the lamp resets every unit too, and acknowledges.
TEST(MainWindow, ResetTimingAndTheLampResetEveryUnit)
{
    runInOwnProcess([] {
        machinetest::TestMachine machine(machinetest::MachineSetup({ "16", "8" }));
        ASSERT_TRUE(machine.running());
        auto first = machine.start("streaming_client", { "-u", "0", "-n", "2", "-H" });
        auto second = machine.start("streaming_client", { "-u", "1", "-n", "2", "-H" });
        ASSERT_TRUE(first->waitForLine("streaming"));
        ASSERT_TRUE(second->waitForLine("streaming"));
        WindowWorld world(machine.socketPath());
        ASSERT_TRUE(world.ready()) << "no virtual display (Xvfb)";
        FakeApplication app;
        auto window = world.makeWindow();
        TopComponent& panel = *window->statusPanel();
        TopComponentProbe probe(panel);
        ASSERT_EQ(panel.units.size(), 2u);

        // A hardware error on unit 0, counted and not acknowledged.
        machine.control("error", { "0", "1" });
        ASSERT_TRUE(first->waitForLine("restarted", 5s));
        ASSERT_TRUE(machinetest::waitUntil([&] {
            panel.updateStatus();
            return probe.errorLinesShown();
        }));

        window->menuItemSelected(MainWindow::kResetTimingCommand, 1);
        EXPECT_TRUE(first->waitForLine("restarted", 5s)) << "unit 0 was not reset";
        EXPECT_TRUE(second->waitForLine("restarted", 5s)) << "unit 1 was not reset";
        panel.updateStatus();
        EXPECT_TRUE(probe.errorLinesShown());
        EXPECT_EQ(probe.acknowledgedErrors(), 0);

        probe.lampButton().triggerClick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        EXPECT_EQ(probe.acknowledgedErrors(), 1);
        EXPECT_FALSE(probe.errorLinesShown());
        EXPECT_TRUE(first->waitForLine("restarted", 5s)) << "the click did not reset unit 0";
        EXPECT_TRUE(second->waitForLine("restarted", 5s)) << "the click did not reset unit 1";
    });
}
