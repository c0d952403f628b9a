// The status application: one main window holding the unit status panel.
#pragma once

#include "ApplicationMenuBar.h"
#include "DextLoaderHolder.h"
#include "MainRunLoopCarrier.h"
#include "PaintBufferKeeper.h"
#include "TopComponent.h"
#include "UserInstanceLock.h"
#include "VQX_PreferencesFile.h"
#include "WindowDestroyer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class VQXStatusApplication : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow,
                       public juce::MenuBarModel,
                       public WindowDestroyer,
                       public juce::Timer {
    public:
        // `systemRequests` takes the loader's requests to the system; by
        // default they go to the platform (tests record them instead).
        explicit MainWindow(const juce::String& name, DextLoader::RequestSubmitter systemRequests = {});
        ~MainWindow() override;

        void closeButtonPressed() override;
        juce::StringArray getMenuBarNames() override;
        juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
        void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
        void timerCallback() override;
        void broughtToFront() override;
        void moved() override;
        void resized() override;
        using juce::DocumentWindow::addToDesktop;
        void addToDesktop(int windowStyleFlags, void* nativeWindowToAttachTo = nullptr) override;

        TopComponent* statusPanel() const { return topComponent.get(); }
        DextLoaderHolder* loaderHolder() const { return dextLoaderHolder.get(); }

        // The settings file's "version" key: a file written by another
        // version restores nothing.
        static constexpr int kSettingsVersion = 33570905;
        // The folder of the settings file.
        static juce::File settingsFolder();

        // Menu commands.
        static constexpr int kAlwaysOnTopCommand = 3000;
        static constexpr int kLowLatencyCommand = 5000;
        static constexpr int kAboutCommand = 6000;
        static constexpr int kRegisterCommand = 7000;
        static constexpr int kDeregisterCommand = 8000;
        static constexpr int kResetTimingCommand = 9000;
        static constexpr int kMenuBarHeight = 22;

    private:
        void restoreWindowState();
        bool placeKnown() const;
        void rememberPlaceIfKnown();
        void switchAlwaysOnTop();
        void openAboutBox();
        void openRegistrationWindow();

        juce::ApplicationProperties appProperties;
        bool alwaysOnTop = false;
        // The window state written at exit: the stored (or centred) one until
        // the window manager has placed the window, then the window's own.
        juce::String knownWindowState;
        // The native window the window manager has been seen to place (its
        // peer's unique id; the framework makes a new one when the
        // always-on-top choice changes).
        juce::uint32 placedPeer = 0;
        // While "Always On Top" replaces a placed native window: that window's frame.
        juce::ComponentPeer::OptionalBorderSize frameOfReplacedWindow;
        std::unique_ptr<TopComponent> topComponent;
        VQX_PreferencesFile preferencesFile;
        std::unique_ptr<DextLoaderHolder> dextLoaderHolder;
        bool dextInBundle = false;
        // There is no global application menu here: the window carries a menu
        // bar of its own, the application menu first.
        std::unique_ptr<ApplicationMenuBar> menuBar;
    };

    juce::ApplicationCommandManager commandManager;

private:
    // Held from before the window exists until the program ends.
    std::unique_ptr<UserInstanceLock> instanceLock;
    // This platform's main run loop rides on JUCE's event loop; it is set up
    // before the window registers its notifications and goes after it.
    std::unique_ptr<MainRunLoopCarrier> mainRunLoop;
    std::unique_ptr<MainWindow> mainWindow;
    // Keeps a menu from closing as it opens after the windows have been idle.
    std::unique_ptr<PaintBufferKeeper> paintBuffers;
};
