// The main window's menus, "Options" and "Driver", and the commands behind
// their items and the application menu's "About VQX Status".
#include "VQXStatusApplication.h"

#include "AboutBoxWindow.h"
#include "DextRegistrarWindow.h"

juce::StringArray VQXStatusApplication::MainWindow::getMenuBarNames() { return { "Options", "Driver" }; }

// Index 0 is "Options" and 1 is "Driver", in the order getMenuBarNames gives them. Without a
// loader holder the "Driver" menu comes back empty.
juce::PopupMenu VQXStatusApplication::MainWindow::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    if (topLevelMenuIndex == 0) {
        menu.addItem(kAlwaysOnTopCommand, "Always On Top", true, alwaysOnTop);
        // The tick shows only when the setting is exactly 1, the same test menuItemSelected uses
        // to flip it.
        menu.addItem(kLowLatencyCommand, "Pro Tools Low Latency Mode", true, lowLatencyEnabled == 1);
    } else if (topLevelMenuIndex == 1 && dextLoaderHolder != nullptr) {
        menu.addItem(kRegisterCommand, "Register...", true, false);
        menu.addItem(kDeregisterCommand, "Deregister...", true, false);
        menu.addItem(kResetTimingCommand, "Reset Timing", true, false);
    }
    return menu;
}

void VQXStatusApplication::MainWindow::menuItemSelected(int menuItemID, int)
{
    switch (menuItemID) {
    case kAlwaysOnTopCommand:
        // The flag flips first and is then applied to the window. menuItemsChanged makes the menu
        // bar rebuild its menus, so the tick follows the new state.
        alwaysOnTop = !alwaysOnTop;
        switchAlwaysOnTop();
        menuItemsChanged();
        break;
    case kLowLatencyCommand:
        // Any value but 1 becomes 1, and 1 becomes 0: 0 gives 1, 1 gives 0, 2 gives 1. The new
        // value is written to the preferences at once.
        lowLatencyEnabled = lowLatencyEnabled != 1 ? 1 : 0;
        writePreferencesXml();
        menuItemsChanged();
        break;
    case kAboutCommand:
        openAboutBox();
        break;
    case kRegisterCommand:
        if (dextLoaderHolder == nullptr)
            break;
        // If a secondary window is already open, such as the about box, no registration window is
        // made, and the request below is still sent.
        openRegistrationWindow();
        dextLoaderHolder->loader->RegisterDextWithSystem();
        break;
    case kDeregisterCommand:
        if (dextLoaderHolder == nullptr)
            break;
        openRegistrationWindow();
        dextLoaderHolder->loader->DeregisterDextWithSystem();
        break;
    case kResetTimingCommand:
        // Each unit's resetTiming runs in list order. Without a panel the command does nothing.
        if (topComponent != nullptr)
            for (UnitConnection& unit : topComponent->units)
                unit.resetTiming();
        break;
    default:
        break;
    }
}

// One secondary window at a time: an open one comes to the front instead.
void VQXStatusApplication::MainWindow::openAboutBox()
{
    if (subWindow != nullptr) {
        subWindow->toFront(true);
        return;
    }
    auto* about = new AboutBoxWindow(topComponent.get(), dextLoaderHolder.get());
    about->owner = this;
    subWindow = about;
}

void VQXStatusApplication::MainWindow::openRegistrationWindow()
{
    // Unlike openAboutBox, this does not bring an already open window to the front.
    if (subWindow == nullptr)
        subWindow = new DextRegistrarWindow(this, dextLoaderHolder.get());
}
