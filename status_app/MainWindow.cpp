// The main window: the status panel as its content, the preferences, the
// driver-extension loader, the menus, the window state kept in the settings
// file, and the start-up poll that may register the driver extension once.
#include "VQXStatusApplication.h"

#include <cstdio>
#include <cstdlib>

namespace {

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VQX Status";
    options.filenameSuffix = ".settings";
    options.folderName =
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("VQXStatus").getFullPathName();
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

} // namespace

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
    setVisible(true);
    startTimer(20);
}

// A settings file of this version with a window state restores the window and
// the always-on-top choice; anything else starts centred and not on top.
void VQXStatusApplication::MainWindow::restoreWindowState()
{
    alwaysOnTop = false;
    juce::PropertiesFile& settings = *appProperties.getUserSettings();
    if (settingAsInt(settings, "version") != kSettingsVersion) {
        centreWithSize(getWidth(), getHeight());
        return;
    }
    const juce::String windowState = settings.getValue("windowstate");
    if (windowState.isEmpty()) {
        centreWithSize(getWidth(), getHeight());
        return;
    }
    alwaysOnTop = settingAsInt(settings, "alwaysOnTop") != 0;
    (void)restoreWindowStateFromString(windowState);
}

VQXStatusApplication::MainWindow::~MainWindow()
{
    juce::PropertiesFile& settings = *appProperties.getUserSettings();
    settings.setValue("version", kSettingsVersion);
    settings.setValue("windowstate", getWindowStateAsString());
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
