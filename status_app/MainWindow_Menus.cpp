// The main window's menus: "Options" and "Driver", and the commands behind
// their items.
#include "VQXStatusApplication.h"

namespace {

enum Command {
    kAlwaysOnTop = 3000,
    kLowLatencyMode = 5000,
    kResetTiming = 9000,
};

} // namespace

juce::StringArray VQXStatusApplication::MainWindow::getMenuBarNames() { return { "Options", "Driver" }; }

juce::PopupMenu VQXStatusApplication::MainWindow::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    if (topLevelMenuIndex == 0) {
        menu.addItem(kAlwaysOnTop, "Always On Top", true, alwaysOnTop);
        menu.addItem(kLowLatencyMode, "Pro Tools Low Latency Mode", true, lowLatencyEnabled == 1);
    } else if (topLevelMenuIndex == 1) {
        menu.addItem(kResetTiming, "Reset Timing", true, false);
    }
    return menu;
}

void VQXStatusApplication::MainWindow::menuItemSelected(int menuItemID, int)
{
    switch (menuItemID) {
    case kAlwaysOnTop:
        alwaysOnTop = !alwaysOnTop;
        setAlwaysOnTop(alwaysOnTop);
        menuItemsChanged();
        break;
    case kLowLatencyMode:
        lowLatencyEnabled = lowLatencyEnabled != 1 ? 1 : 0;
        writePreferencesXml();
        menuItemsChanged();
        break;
    case kResetTiming:
        if (topComponent != nullptr)
            for (UnitConnection& unit : topComponent->units)
                unit.resetTiming();
        break;
    default:
        break;
    }
}
