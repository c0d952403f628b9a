// The main window: the status panel as its content, the preferences, the
// driver-extension loader, the menus, the window state kept in the settings
// file, and the start-up poll that may register the driver extension once.
#include "VQXStatusApplication.h"
#include "WindowShowing.h"

#include <cstdio>
#include <cstdlib>

namespace {

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VQX Status";
    options.filenameSuffix = ".settings";
    options.folderName = VQXStatusApplication::MainWindow::settingsFolder().getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

int settingAsInt(juce::PropertiesFile& settings, const char* key)
{
    return std::atoi(settings.getValue(key).toRawUTF8());
}

// A stored place with negative numbers lies off the screen's left or top
// edge, from where the window is pulled to the edge (to the screen's corner
// on this desktop): such a state counts as one the framework refuses.
bool hasNegativeNumber(const juce::String& windowState)
{
    juce::StringArray tokens;
    tokens.addTokens(windowState, false);
    for (const juce::String& token : tokens)
        if (token.getIntValue() < 0)
            return true;
    return false;
}

} // namespace

juce::File VQXStatusApplication::MainWindow::settingsFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("VQXStatus");
}

VQXStatusApplication::MainWindow::MainWindow(const juce::String& name, DextLoader::RequestSubmitter systemRequests)
    : juce::DocumentWindow(name, juce::Colours::transparentBlack,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar(true);
    // Not opaque before the stored window state is applied: where the system
    // draws no translucent windows, the change makes the framework build the
    // native window anew, and a window built after the state was applied
    // would lose the frame allowance and come back lower at every start.
    setOpaque(false);
    topComponent = std::make_unique<TopComponent>();
    const int panelWidth = topComponent->getWidth();
    const int panelHeight = topComponent->getHeight();
    setContentOwned(topComponent.get(), true);

    dextLoaderHolder = std::make_unique<DextLoaderHolder>(std::make_unique<DextLoader>(std::move(systemRequests)));
    dextInBundle = dextLoaderHolder->loader->ConfirmDextPresence();
    if (dextInBundle)
        dextLoaderHolder->loader->GetDextProperties();

    juce::PopupMenu applicationMenuItems;
    applicationMenuItems.addItem(kAboutCommand, "About VQX Status", true, false);
    menuBar = std::make_unique<ApplicationMenuBar>(*this, name, applicationMenuItems);
    setMenuBar(menuBar.get(), kMenuBarHeight);
    setContentComponentSize(panelWidth, panelHeight); // the menu bar took its height from the panel
    setApplicationCommandManagerToWatch(&static_cast<VQXStatusApplication*>(juce::JUCEApplication::getInstance())->commandManager);

    // The panel's limits, with the window's own menu bar above it.
    setResizeLimits(panelWidth, panelHeight + kMenuBarHeight, panelWidth * 2, panelHeight * 2 + kMenuBarHeight);

    appProperties.setStorageParameters(settingsOptions());
    restoreWindowState();

    setAlwaysOnTop(alwaysOnTop);
    showPaintedFirst(*this);
    startTimer(20);
}

// A settings file of this version with a window state the framework accepts
// restores the window; with any window state of this version the
// always-on-top choice is restored too. Otherwise the window starts centred
// and not on top.
void VQXStatusApplication::MainWindow::restoreWindowState()
{
    alwaysOnTop = false;
    juce::PropertiesFile& settings = *appProperties.getUserSettings();
    const juce::String windowState = settings.getValue("windowstate");
    if (settingAsInt(settings, "version") == kSettingsVersion && windowState.isNotEmpty()) {
        alwaysOnTop = settingAsInt(settings, "alwaysOnTop") != 0;
        if (!hasNegativeNumber(windowState) && restoreWindowStateFromString(windowState)) {
            knownWindowState = windowState;
            return;
        }
    }
    centreWithSize(getWidth(), getHeight());
    knownWindowState = getBounds().toString();
}

// The window's place is known once the window manager has framed and placed
// the window. An X11 window manager reparents the window into its frame,
// announces the frame (_NET_FRAME_EXTENTS), moves the frame into place and
// sends the window its new position (a synthetic ConfigureNotify), and only
// then maps it; the framework reports the map as `broughtToFront`, by which
// time it has read the frame and that position. Before then the framework
// holds the place asked for, or the frame's corner while the frame still
// stands at the screen's origin. The framework's own `toFront` calls report
// `broughtToFront` too, but no frame is known before the window manager has
// taken the window.
void VQXStatusApplication::MainWindow::broughtToFront()
{
    juce::DocumentWindow::broughtToFront();
    if (auto* peer = getPeer(); peer != nullptr && peer->getFrameSizeIfPresent())
        placedPeer = peer->getUniqueID();
    rememberPlaceIfKnown();
}

void VQXStatusApplication::MainWindow::moved()
{
    juce::DocumentWindow::moved();
    rememberPlaceIfKnown();
}

void VQXStatusApplication::MainWindow::resized()
{
    juce::DocumentWindow::resized();
    rememberPlaceIfKnown();
}

bool VQXStatusApplication::MainWindow::placeKnown() const
{
    const auto* peer = getPeer();
    return peer != nullptr && peer->getUniqueID() == placedPeer;
}

// Kept as it changes: a native window made anew (always on top switched)
// is not placed at once, and the place its predecessor had stays the known one.
void VQXStatusApplication::MainWindow::rememberPlaceIfKnown()
{
    if (placeKnown())
        knownWindowState = getWindowStateAsString();
}

// The native window of this system cannot change its always-on-top state:
// the framework makes a new one (see addToDesktop).
void VQXStatusApplication::MainWindow::switchAlwaysOnTop()
{
    if (placeKnown())
        frameOfReplacedWindow = getPeer()->getFrameSizeIfPresent();
    setAlwaysOnTop(alwaysOnTop);
    frameOfReplacedWindow = {};
}

// The framework makes the new native window where the client area of the old
// one was, and the window manager puts the new frame's corner there: the
// window would move by the frame's left width and top height at every
// switch. The new window asks for the old frame's corner instead, as a
// restored window does.
void VQXStatusApplication::MainWindow::addToDesktop(int windowStyleFlags, void* nativeWindowToAttachTo)
{
    if (frameOfReplacedWindow && !isOnDesktop())
        setTopLeftPosition(getX() - frameOfReplacedWindow->getLeft(), getY() - frameOfReplacedWindow->getTop());
    juce::DocumentWindow::addToDesktop(windowStyleFlags, nativeWindowToAttachTo);
}

VQXStatusApplication::MainWindow::~MainWindow()
{
    juce::PropertiesFile& settings = *appProperties.getUserSettings();
    rememberPlaceIfKnown();
    settings.setValue("version", kSettingsVersion);
    settings.setValue("windowstate", knownWindowState);
    settings.setValue("alwaysOnTop", alwaysOnTop);
    setMenuBar(nullptr);
}

void VQXStatusApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

// Polls until the first reply about the installed driver extension; when no
// enabled extension is installed, or the bundle's copy is newer, registers it
// once, as the "Register..." command does.
void VQXStatusApplication::MainWindow::timerCallback()
{
    if (dextLoaderHolder == nullptr)
        return;
    DextLoader& loader = *dextLoaderHolder->loader;
    if (!loader.queryRxdProperties())
        return;
    std::printf("Info has been received.\n");
    std::fflush(stdout);
    stopTimer();
    if (loader.IsDextEnabled() && loader.DoesVersionMatch() != 1)
        return;
    if (!dextInBundle)
        return;
    menuItemSelected(kRegisterCommand, 1);
}
