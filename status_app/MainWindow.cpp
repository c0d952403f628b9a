// The main window: the status panel as its content, the preferences, the
// window state kept in the settings file, and the start-up poll.
#include "VQXStatusApplication.h"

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

VQXStatusApplication::MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::transparentBlack,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar(true);
    topComponent = std::make_unique<TopComponent>();
    setContentOwned(topComponent.get(), true);
    setResizeLimits(topComponent->getWidth(), topComponent->getHeight(), topComponent->getWidth() * 2,
                    topComponent->getHeight() * 2);

    appProperties.setStorageParameters(settingsOptions());
    restoreWindowState();

    setAlwaysOnTop(alwaysOnTop);
    setOpaque(false);
    setVisible(true);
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
}

void VQXStatusApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void VQXStatusApplication::MainWindow::timerCallback() {}
