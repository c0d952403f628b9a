/*
 * Puts a fixed application menu in front of another model's menus and shifts each top-level index
 * by one, so the wrapped model keeps its own numbering. The model is held by reference and must
 * outlive the bar. Change notices from the model are relayed through the listener interface so the
 * bar redraws.
 */
#include "ApplicationMenuBar.h"

ApplicationMenuBar::ApplicationMenuBar(juce::MenuBarModel& model, const juce::String& applicationMenuName,
                                       const juce::PopupMenu& extraApplicationMenuItems)
    : mModel(model), mApplicationMenuName(applicationMenuName), mApplicationMenu(extraApplicationMenuItems)
{
    // Registered for the bar's whole lifetime and removed in the destructor, so the model's change
    // notices reach menuBarItemsChanged.
    mModel.addListener(this);
}

ApplicationMenuBar::~ApplicationMenuBar() { mModel.removeListener(this); }

juce::StringArray ApplicationMenuBar::getMenuBarNames()
{
    juce::StringArray names(mApplicationMenuName);
    names.addArray(mModel.getMenuBarNames());
    return names;
}

juce::PopupMenu ApplicationMenuBar::getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName)
{
    // Index 0 is the application menu; for example, index 2 here is the model's menu 1.
    if (topLevelMenuIndex == 0)
        return mApplicationMenu;
    return mModel.getMenuForIndex(topLevelMenuIndex - 1, menuName);
}

// Application-menu items arrive with index 0 and reach the model as -1, so the model must act on
// their IDs alone.
void ApplicationMenuBar::menuItemSelected(int menuItemID, int topLevelMenuIndex)
{
    // The application menu's items are the model's commands too.
    mModel.menuItemSelected(menuItemID, topLevelMenuIndex - 1);
}
