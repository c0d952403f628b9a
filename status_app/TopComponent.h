// The status panel, the main window's content: a lamp that is also the reset
// button, and the rows "UNIT:" (the unit list), "WC:" (clock source and rate
// of the selected unit) and "CH:" (channels in use across all units), which
// two error lines replace while timing errors are unacknowledged. It owns the
// unit records and the I/O Kit notifications that keep them up to date.
#pragma once

#include "UnitConnection.h"
#include "VQXStatus_LAF.h"

#include <IOKit/IOKitLib.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <list>
#include <memory>

class TopComponent : public juce::Component,
                     public juce::Button::Listener,
                     public juce::Timer,
                     public juce::ComboBox::Listener {
public:
    TopComponent();
    ~TopComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void comboBoxChanged(juce::ComboBox* comboBoxThatHasChanged) override;
    void timerCallback() override;
    void buttonClicked(juce::Button* button) override;

    // Unit discovery: the I/O Kit callbacks (refcon is the panel) and the
    // rebuild of the unit list.
    static void deviceAdded(void* refcon, io_iterator_t iterator);
    static void deviceRemoved(void* refcon, io_iterator_t iterator);
    void refreshDeviceList();

    // The 30 ms refresh of the rows, the lamp and the error lines.
    void updateStatus();

    // Firmware text of the selected unit, shown by the about box.
    char selectedFwText[200] = {};

private:
    enum class Lamp { RedDark, RedLit, GreenLit, GreenDark, None };
    static juce::Image pictureOf(Lamp lamp);
    void setLamp(Lamp normal, Lamp over, Lamp down);
    void showClockRows();
    void setUpDiscovery();

    juce::TooltipWindow tooltipWindow;
    int selectedId = 0;

    bool removalArmed = false;
    io_iterator_t firstMatchIterator = 0;
    IONotificationPortRef firstMatchPort = nullptr;
    io_iterator_t removalIterator = 0;
    IONotificationPortRef removalPort = nullptr;

    bool lampLit = false;
    int litCountdown = 0;
    int darkCountdown = 0;
    int litPeriod = 25;
    int darkPeriod = 25;

    juce::Image backgroundImage;

    int totalChannels = 0;
    int acknowledgedErrors = 0;
    int errorSum = 0;

    std::unique_ptr<VQXStatus_LAF> panelLookAndFeel;
    std::unique_ptr<juce::ImageButton> clockPassFail;
    std::unique_ptr<juce::Label> clockLabel;
    std::unique_ptr<juce::Label> channelsLabel;
    std::unique_ptr<juce::ComboBox> deviceList;
    std::unique_ptr<juce::Label> unitCaption;
    std::unique_ptr<juce::Label> wcCaption;
    std::unique_ptr<juce::Label> chCaption;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::Label> adviceLabel;

    // The lamp pictures last handed to the button, so that an unchanged lamp
    // is not set (and repainted) again on every refresh.
    Lamp shownNormal = Lamp::None;
    Lamp shownOver = Lamp::None;
    Lamp shownDown = Lamp::None;

public:
    // Every unit seen and not yet removed, in arrival order. Declared last so
    // that it goes first: each record closes its connection as it goes.
    std::list<UnitConnection> units;

private:
    friend class TopComponentProbe; // tests read the panel's state
};
