// The window's own menu bar, standing in for the global application menu that
// this platform does not have: an application menu with the extra items,
// then the menus of the main window's model, which keeps its own numbering.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ApplicationMenuBar : public juce::MenuBarModel, private juce::MenuBarModel::Listener {
public:
    // `model` must outlive this object.
    ApplicationMenuBar(juce::MenuBarModel& model, const juce::String& applicationMenuName,
                       const juce::PopupMenu& extraApplicationMenuItems);
    ~ApplicationMenuBar() override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;

private:
    void menuBarItemsChanged(juce::MenuBarModel*) override { menuItemsChanged(); }
    void menuCommandInvoked(juce::MenuBarModel*, const juce::ApplicationCommandTarget::InvocationInfo&) override {}

    juce::MenuBarModel& mModel;
    juce::String mApplicationMenuName;
    juce::PopupMenu mApplicationMenu;
};
