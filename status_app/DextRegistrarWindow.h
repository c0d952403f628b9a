// The registration window: shows the loader's status text while a driver
// extension is activated or removed. The "Register..." and "Deregister..."
// commands open it and submit the request; the window itself only shows the
// text, refreshed every 30 ms.
#pragma once

#include "DextLoaderHolder.h"
#include "VQXStatus_LAF.h"
#include "WindowDestroyer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// Where the registration window goes inside `area` (the area centring would
// use): its left edge 1.5 widths left of the area's centre, its bottom edge
// on the centre line.
juce::Rectangle<int> registrationWindowBounds(juce::Rectangle<int> area, int width, int height);

class DextRegistrarComponent : public juce::Component, public juce::Timer {
public:
    // Asks the loader for the installed extension's properties at once.
    explicit DextRegistrarComponent(DextLoaderHolder* holder);
    ~DextRegistrarComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    static constexpr int kWidth = 300;
    static constexpr int kHeight = 200;
    static constexpr int kRefreshMs = 30;

private:
    std::unique_ptr<VQXStatus_LAF> labelLookAndFeel;
    DextLoaderHolder* loaderHolder = nullptr;
    std::unique_ptr<juce::Label> statusLabel;

    friend class DextRegistrarComponentProbe; // tests read the label
};

class DextRegistrarWindow : public juce::DocumentWindow {
public:
    // Builds, places and shows the window. `owner`'s subWindow slot is to
    // take it at once; the holder (and its loader) must outlive the window's
    // ticks, though not its destruction.
    DextRegistrarWindow(WindowDestroyer* owner, DextLoaderHolder* holder);
    ~DextRegistrarWindow() override;

    // Deletes this window through the owner's slot and empties the slot.
    void closeButtonPressed() override;

    WindowDestroyer* owner = nullptr;

private:
    std::unique_ptr<VQXStatus_LAF> windowLookAndFeel;
};
