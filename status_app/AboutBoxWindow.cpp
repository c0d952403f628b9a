#include "AboutBoxWindow.h"

#include "ByteText.h"
#include "Pictures.h"
#include "WindowShowing.h"

#include <cstdio>

namespace {

// What the box shows when it runs outside the application (no application object).
const char* const kFallbackVersion = "2.0.64";

// The version buffers and the composed lines: 199 characters at most.
constexpr int kVersionBufferSize = 200;

juce::String applicationVersion()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        return app->getApplicationVersion();
    return kFallbackVersion;
}

} // namespace

AboutBoxComponent::AboutBoxComponent(TopComponent* panel, DextLoaderHolder* holder) : statusPanel(panel)
{
    labelLookAndFeel = std::make_unique<VQXStatus_LAF>();
    loaderHolder = holder;
    if (loaderHolder != nullptr && loaderHolder->loader != nullptr)
        loaderHolder->loader->GetDextProperties(); // fresh versions while the box is open

    setName("AboutBoxComponent");

    // The look-and-feel draws label text in its own font and colours; the
    // labels' own fonts matter only to a look that honours them.
    struct LabelSetup {
        std::unique_ptr<juce::Label>& label;
        const char* text;
        float fontHeight;
        juce::Justification justification;
    };
    const LabelSetup labels[] = {
        { appVersionLabel, "App Version: <>", 15.0f, juce::Justification::centredLeft },
        { fwVersionLabel, "FW version: <>", 15.0f, juce::Justification::centredLeft },
        { driverVersionLabel, "Driver Version: <>", 15.0f, juce::Justification::centredLeft },
        { copyrightLabel, "copyright info", 12.0f, juce::Justification::centred },
    };
    for (const LabelSetup& setup : labels) {
        setup.label = std::make_unique<juce::Label>(juce::String(), setup.text);
        addAndMakeVisible(*setup.label);
        setup.label->setFont(juce::Font(setup.fontHeight, juce::Font::plain));
        setup.label->setJustificationType(setup.justification);
        setup.label->setEditable(false, false, false);
        if (&setup.label == &copyrightLabel)
            copyrightLabel->setText(juce::String::fromUTF8(kCopyright), juce::dontSendNotification);
        setup.label->setLookAndFeel(labelLookAndFeel.get());
    }

    productLink = std::make_unique<juce::HyperlinkButton>(kProductPage, juce::URL(kProductPage));
    addAndMakeVisible(*productLink);
    productLink->setTooltip(kProductPage);
    productLink->setButtonText(kProductPage);
    productLink->setColour(juce::HyperlinkButton::textColourId, juce::Colour(0xFF00B7FFu));

    logoImage = pictures::aboutLogo();

    appVersionLabel->setText(applicationVersion(), juce::dontSendNotification);
    appVersionLabel->setJustificationType(juce::Justification::centred);

    setSize(kWidth, kHeight);
    showDriverVersion();
    startTimer(kRefreshMs);
}

AboutBoxComponent::~AboutBoxComponent()
{
    appVersionLabel->setLookAndFeel(nullptr);
    fwVersionLabel->setLookAndFeel(nullptr);
    driverVersionLabel->setLookAndFeel(nullptr);
    copyrightLabel->setLookAndFeel(nullptr);
    // The members then go in reverse order, the look-and-feel after the labels.
}

void AboutBoxComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0xBF)));
    g.setColour(juce::Colours::black); // opaque: the logo is drawn at full opacity
    if (logoImage.isValid())
        g.drawImageWithin(logoImage, 128, 0, 144, 144, juce::RectanglePlacement::centred, false);
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(33.0f, juce::Font::plain));
    g.drawText("VQX Status", 104, 144, 200, 30, juce::Justification::centred, true);
}

void AboutBoxComponent::resized()
{
    appVersionLabel->setBounds(128, 174, 150, 24);
    fwVersionLabel->setBounds(128, 198, 200, 24);
    driverVersionLabel->setBounds(128, 222, 200, 24);
    copyrightLabel->setBounds(0, 246, 400, 24);
    productLink->setBounds(0, 270, 400, 24);
}

void AboutBoxComponent::timerCallback()
{
    if (statusPanel != nullptr)
        fwVersionLabel->setText(stringFromBytes(statusPanel->selectedFwText, sizeof statusPanel->selectedFwText),
                                juce::dontSendNotification);
    showDriverVersion();
}

void AboutBoxComponent::showDriverVersion()
{
    if (loaderHolder == nullptr || loaderHolder->loader == nullptr)
        return;
    char version[kVersionBufferSize] = {};
    char build[kVersionBufferSize] = {};
    // Both are asked every time, whatever the first answers.
    const bool haveVersion = loaderHolder->loader->GetDextVersion(version, kVersionBufferSize);
    const bool haveBuild = loaderHolder->loader->GetDextBuild(build, kVersionBufferSize);

    // A long version and build are cut to 199 characters, here and in the line.
#pragma GCC diagnostic push
#if !defined(__clang__) // clang has no such warning
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    char versionText[kVersionBufferSize];
    if (haveVersion && haveBuild)
        std::snprintf(versionText, sizeof versionText, "%s (%s)", version, build);
    else
        std::snprintf(versionText, sizeof versionText, "%s", "<not installed>");
    char line[kVersionBufferSize];
    std::snprintf(line, sizeof line, "Driver version: %s", versionText);
#pragma GCC diagnostic pop
    driverVersionLabel->setText(stringFromBytes(line, sizeof line), juce::dontSendNotification);
}

AboutBoxWindow::AboutBoxWindow(TopComponent* panel, DextLoaderHolder* holder)
    : juce::DocumentWindow(juce::String(), juce::Colours::transparentBlack, juce::DocumentWindow::closeButton, true)
{
    // The title bar is ours, drawn by the look-and-feel as a translucent band.
    setUsingNativeTitleBar(false);
    setContentOwned(new AboutBoxComponent(panel, holder), true);
    centreWithSize(getWidth(), getHeight());
    windowLookAndFeel = std::make_unique<VQXStatus_LAF>();
    setLookAndFeel(windowLookAndFeel.get());
    setOpaque(false);
    showPaintedFirst(*this);
}

AboutBoxWindow::~AboutBoxWindow()
{
    setLookAndFeel(nullptr);
    windowLookAndFeel = nullptr;
    // The DocumentWindow base deletes the content.
}

void AboutBoxWindow::closeButtonPressed()
{
    // The slot owns this window: nothing of it may be touched afterwards.
    if (owner != nullptr) // not handed to a slot yet otherwise
        owner->destroySubWindow();
}
