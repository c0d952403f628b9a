#include "DextRegistrarWindow.h"

#include "ByteText.h"
#include "WindowShowing.h"

namespace {

const char* const kWindowTitle = "VQX Driver Registration";

// The size of the loader's status text, so a status never gets cut here.
constexpr int kStatusBufferSize = DextLoader::kStatusTextSize;

DextLoader* loaderOf(DextLoaderHolder* holder) { return holder != nullptr ? holder->loader.get() : nullptr; }

} // namespace

juce::Rectangle<int> registrationWindowBounds(juce::Rectangle<int> area, int width, int height)
{
    const int cx = area.getCentreX();
    const int cy = area.getCentreY();
    const int x = static_cast<int>(cx - 1.5 * width); // truncated toward zero
    return { x, cy - height, width, height };
}

DextRegistrarComponent::DextRegistrarComponent(DextLoaderHolder* holder)
{
    labelLookAndFeel = std::make_unique<VQXStatus_LAF>();
    loaderHolder = holder;
    if (DextLoader* loader = loaderOf(loaderHolder))
        loader->GetDextProperties();

    setName("DextRegistrarComponent");

    statusLabel = std::make_unique<juce::Label>(juce::String(), "Processing...");
    addAndMakeVisible(*statusLabel);
    // The look-and-feel draws label text in its own font; the label's font
    // matters only to a look that honours it.
    statusLabel->setFont(juce::Font(15.0f, juce::Font::plain));
    statusLabel->setJustificationType(juce::Justification::centred);
    statusLabel->setEditable(false, false, false);
    statusLabel->setLookAndFeel(labelLookAndFeel.get());

    setSize(kWidth, kHeight);
    startTimer(kRefreshMs);
}

DextRegistrarComponent::~DextRegistrarComponent()
{
    statusLabel->setLookAndFeel(nullptr);
    statusLabel = nullptr;
    labelLookAndFeel = nullptr;
}

void DextRegistrarComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0xBF)));
}

void DextRegistrarComponent::resized() { statusLabel->setBounds(25, 25, getWidth() - 50, getHeight() - 50); }

void DextRegistrarComponent::timerCallback()
{
    DextLoader* loader = loaderOf(loaderHolder);
    if (loader == nullptr)
        return;
    char status[kStatusBufferSize] = {};
    loader->GetStatus(status, kStatusBufferSize);
    // Label::setText repaints only when the text changed.
    statusLabel->setText(stringFromBytes(status, sizeof status), juce::dontSendNotification);
}

DextRegistrarWindow::DextRegistrarWindow(WindowDestroyer* ownerSlot, DextLoaderHolder* holder)
    : juce::DocumentWindow(kWindowTitle, juce::Colours::transparentBlack, juce::DocumentWindow::closeButton, true)
{
    setName(kWindowTitle);
    setUsingNativeTitleBar(true);
    setContentOwned(new DextRegistrarComponent(holder), true);
    centreWithSize(getWidth(), getHeight());

    // The area centreWithSize centred in: the parent's, or the primary display's user area.
    const juce::Rectangle<int> area = getParentComponent() != nullptr
        ? getParentComponent()->getLocalBounds()
        : juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    setBounds(registrationWindowBounds(area, getWidth(), getHeight()));

    // With the native title bar only the content draws with this look.
    windowLookAndFeel = std::make_unique<VQXStatus_LAF>();
    setLookAndFeel(windowLookAndFeel.get());
    setOpaque(false);
    showPaintedFirst(*this);
    owner = ownerSlot;
}

DextRegistrarWindow::~DextRegistrarWindow()
{
    setLookAndFeel(nullptr);
    windowLookAndFeel = nullptr;
    // The DocumentWindow base deletes the content.
}

void DextRegistrarWindow::closeButtonPressed()
{
    // The slot owns this window: nothing of it may be touched afterwards.
    if (owner != nullptr) // not handed to a slot yet otherwise
        owner->destroySubWindow();
}
