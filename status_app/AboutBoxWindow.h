// The about box: logo, title, the application's version, the selected unit's
// firmware version, the installed driver extension's version and build, the
// copyright line and a link to the product page. The firmware and driver
// lines are refreshed every 30 ms, so they follow the panel's selection and
// the loader's answers while the box is open.
#pragma once

#include "DextLoaderHolder.h"
#include "TopComponent.h"
#include "VQXStatus_LAF.h"
#include "WindowDestroyer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AboutBoxComponent : public juce::Component, public juce::Timer {
public:
    // Both belong to the main window and must outlive the box's ticks (not
    // its destruction). Asks the loader for the installed extension's
    // properties at once.
    AboutBoxComponent(TopComponent* panel, DextLoaderHolder* holder);
    ~AboutBoxComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    static constexpr int kWidth = 400;
    static constexpr int kHeight = 300;
    static constexpr int kRefreshMs = 30;

    static constexpr const char* kProductPage = "https://www.tarvo-audio.example/vqx";
    // The copyright line, UTF-8.
    static constexpr const char* kCopyright = "\xC2\xA9 2026 Tarvo Audio";

private:
    void showDriverVersion();

    std::unique_ptr<VQXStatus_LAF> labelLookAndFeel;
    DextLoaderHolder* loaderHolder = nullptr;
    TopComponent* statusPanel = nullptr;
    std::unique_ptr<juce::Label> appVersionLabel;
    std::unique_ptr<juce::Label> fwVersionLabel;
    std::unique_ptr<juce::Label> driverVersionLabel;
    std::unique_ptr<juce::Label> copyrightLabel;
    std::unique_ptr<juce::HyperlinkButton> productLink;
    juce::Image logoImage;

    friend class AboutBoxComponentProbe; // tests read the children and swap the logo
};

class AboutBoxWindow : public juce::DocumentWindow {
public:
    // Builds and shows the window. The creator then sets `owner` and puts the
    // window into that owner's subWindow slot.
    AboutBoxWindow(TopComponent* panel, DextLoaderHolder* holder);
    ~AboutBoxWindow() override;

    // Deletes the window in the owner's slot (this one) and empties the slot.
    void closeButtonPressed() override;

    WindowDestroyer* owner = nullptr;

private:
    std::unique_ptr<VQXStatus_LAF> windowLookAndFeel;
};
