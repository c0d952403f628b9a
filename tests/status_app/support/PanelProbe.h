// Reads and drives the status panel's inner state for tests, and gives it
// units whose shared records are plain memory of the test.
#pragma once

#include "TopComponent.h"

#include <VQXUserClientInterface.h>

#include <memory>
#include <string>

class TopComponentProbe {
public:
    explicit TopComponentProbe(TopComponent& panel) : mPanel(panel) {}

    std::string clockText() const { return mPanel.clockLabel->getText().toStdString(); }
    std::string channelText() const { return mPanel.channelsLabel->getText().toStdString(); }
    std::string titleText() const { return mPanel.titleLabel->getText().toStdString(); }
    std::string adviceText() const { return mPanel.adviceLabel->getText().toStdString(); }
    bool errorLinesShown() const { return mPanel.titleLabel->isVisible() && mPanel.adviceLabel->isVisible(); }
    bool clockRowShown() const
    {
        return mPanel.wcCaption->isVisible() && mPanel.clockLabel->isVisible() && mPanel.chCaption->isVisible();
    }
    bool channelRowShown() const { return mPanel.channelsLabel->isVisible(); }
    juce::Colour clockTextColour() const { return mPanel.clockLabel->findColour(juce::Label::textColourId); }

    enum class Lamp { RedDark, RedLit, GreenLit, GreenDark, None };
    Lamp lamp() const { return static_cast<Lamp>(mPanel.shownNormal); }
    Lamp lampDown() const { return static_cast<Lamp>(mPanel.shownDown); }

    int acknowledgedErrors() const { return mPanel.acknowledgedErrors; }
    int errorSum() const { return mPanel.errorSum; }
    int totalChannels() const { return mPanel.totalChannels; }
    int selectedId() const { return mPanel.selectedId; }
    juce::ComboBox& deviceList() const { return *mPanel.deviceList; }
    juce::Button& lampButton() const { return *mPanel.clockPassFail; }
    juce::Component& child(const char* name) const
    {
        for (auto* c : mPanel.getChildren())
            if (c->getName() == name)
                return *c;
        return mPanel;
    }
    juce::Label& titleLabel() const { return *mPanel.titleLabel; }
    juce::Label& adviceLabel() const { return *mPanel.adviceLabel; }
    juce::Label& clockLabel() const { return *mPanel.clockLabel; }
    juce::Label& channelsLabel() const { return *mPanel.channelsLabel; }
    // The pictures the lamp shows, as drawn normally and while pressed.
    juce::Image lampPicture() const { return mPanel.clockPassFail->getNormalImage(); }
    juce::Image lampPressedPicture() const { return mPanel.clockPassFail->getDownImage(); }

private:
    TopComponent& mPanel;
};

// The two shared records of a unit that is not behind a driver: the test
// writes them as the driver would.
struct FakeSharedRecords {
    ControlBlock controlBlock {};
    ClientRecord clientRecord {};
};

// A record that reads its shared records from `records`, as an open unit
// with both mappings would. `service` must not be a handle the process holds.
inline UnitConnection& addFakeUnit(TopComponent& panel, FakeSharedRecords& records, io_service_t service,
                                   const char* deviceUID, int32_t maxChannels = 16, bool mapped = true)
{
    UnitConnection& unit = panel.units.emplace_back();
    unit.service = service;
    unit.connection = service;
    unit.isOpen = true;
    std::snprintf(unit.deviceUID, sizeof unit.deviceUID, "%s", deviceUID);
    std::snprintf(unit.fwText, sizeof unit.fwText, "FW version: 1.0.0 (build: %u)", service & 0xFFu);
    unit.firmwareWord = 0x01000013u;
    unit.maxChannels = maxChannels;
    if (mapped) {
        unit.controlBlockAddress = reinterpret_cast<mach_vm_address_t>(&records.controlBlock);
        unit.controlBlockSize = sizeof records.controlBlock;
        unit.clientRecordAddress = reinterpret_cast<mach_vm_address_t>(&records.clientRecord);
        unit.clientRecordSize = sizeof records.clientRecord;
    }
    return unit;
}

// Fake units hold no real handles: forget them before the panel closes them.
inline void forgetFakeUnits(TopComponent& panel)
{
    for (UnitConnection& unit : panel.units)
        if (unit.service >= 0x7F000000u)
            unit.isOpen = false, unit.service = 0, unit.connection = 0;
    panel.units.remove_if([](const UnitConnection& unit) { return unit.service == 0 && !unit.isOpen; });
}
