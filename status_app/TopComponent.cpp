/*
 * Builds the status panel's children, lays them out and paints its background, and turns a lamp
 * click or a new unit choice into panel state. Construction ends by starting unit discovery and a
 * 30 ms timer whose callback is updateStatus, which drives the rows, lamp and error lines from
 * then on. The lamp button's pictures go through setLamp, which skips unchanged ones. Teardown
 * detaches the shared look-and-feel and then ends the I/O Kit notifications.
 */
#include "TopComponent.h"

#include "ByteText.h"
#include "Pictures.h"

namespace {

std::unique_ptr<juce::Label> makeLabel(const juce::String& componentName)
{
    auto label = std::make_unique<juce::Label>(componentName, juce::String());
    label->setEditable(false, false, false);
    return label;
}

} // namespace

// Lamp::None gives an empty image, meaning that button state gets no picture of its own.
juce::Image TopComponent::pictureOf(Lamp lamp)
{
    switch (lamp) {
    case Lamp::RedDark: return pictures::lampRedDark();
    case Lamp::RedLit: return pictures::lampRedLit();
    case Lamp::GreenLit: return pictures::lampGreenLit();
    case Lamp::GreenDark: return pictures::lampGreenDark();
    case Lamp::None: break;
    }
    return {};
}

TopComponent::TopComponent()
{
    panelLookAndFeel = std::make_unique<VQXStatus_LAF>();

    clockPassFail = std::make_unique<juce::ImageButton>("clockPassFail");
    addAndMakeVisible(clockPassFail.get());
    clockPassFail->setButtonText("new button");
    clockPassFail->addListener(this);
    clockPassFail->setTooltip("Click to reset timing.");
    // The shown lamps start as None, so this first call always installs the pictures.
    setLamp(Lamp::RedDark, Lamp::RedDark, Lamp::RedDark);

    // The value rows and all labels below use the panel's look-and-feel, so each of them must be
    // detached from it in the destructor.
    const auto valueLabel = [this](std::unique_ptr<juce::Label>& label, const char* tooltip) {
        label = makeLabel("new label");
        addAndMakeVisible(label.get());
        label->setJustificationType(juce::Justification::centredLeft);
        label->setLookAndFeel(panelLookAndFeel.get());
        label->setTooltip(tooltip);
    };
    valueLabel(clockLabel, "External (ext) means using connected word clock. Internal means using VQX device's "
                           "clocking, which may drift from audio interface if no word clock cable connected.");
    valueLabel(channelsLabel, "Channels in use across all units.");

    deviceList = std::make_unique<juce::ComboBox>("Device List");
    addAndMakeVisible(deviceList.get());
    deviceList->setJustificationType(juce::Justification::centredLeft);
    deviceList->setLookAndFeel(panelLookAndFeel.get());
    deviceList->addListener(this);
    deviceList->setTooltip("Select device to inspect clocking.");

    // Captions span x 110 to 160 and are right-aligned, so each one ends where its value column
    // begins.
    const auto caption = [this](std::unique_ptr<juce::Label>& label, const char* text) {
        label = makeLabel(text);
        addAndMakeVisible(label.get());
        label->setJustificationType(juce::Justification::centredRight);
        label->setLookAndFeel(panelLookAndFeel.get());
        label->setText(text, juce::dontSendNotification);
    };
    caption(unitCaption, "UNIT:");
    caption(wcCaption, "WC:");
    caption(chCaption, "CH:");

    // The error lines start hidden. updateStatus shows them in place of the WC and CH rows while
    // errors are unacknowledged.
    const auto errorLine = [this](std::unique_ptr<juce::Label>& label, const char* name) {
        label = makeLabel(name);
        addAndMakeVisible(label.get());
        label->setJustificationType(juce::Justification::centredLeft);
        label->setLookAndFeel(panelLookAndFeel.get());
        label->setVisible(false);
    };
    errorLine(titleLabel, "Title");
    errorLine(adviceLabel, "Advice");

    backgroundImage = pictures::panelBackground();

    // 280 by 85 is the same rectangle paint draws the background into.
    setSize(280, 85);
    setUpDiscovery();
    startTimer(30);
}

TopComponent::~TopComponent()
{
    stopTimer();
    // These are the eight children given the shared look-and-feel; the lamp button is not among
    // them.
    juce::Component* const lookAndFeelUsers[] = { clockLabel.get(), channelsLabel.get(), deviceList.get(),
                                                  unitCaption.get(), wcCaption.get(),     chCaption.get(),
                                                  titleLabel.get(),  adviceLabel.get() };
    for (juce::Component* child : lookAndFeelUsers)
        child->setLookAndFeel(nullptr);

    // No notification may reach the panel once it is gone.
    for (IONotificationPortRef port : { firstMatchPort, removalPort })
        if (port != nullptr)
            IONotificationPortDestroy(port);
    // The iterators are released only after their ports are gone, so no callback can run between
    // the two steps.
    for (io_iterator_t iterator : { firstMatchIterator, removalIterator })
        if (iterator != 0)
            IOObjectRelease(iterator);
}

void TopComponent::paint(juce::Graphics& g)
{
    // 0xBF alpha is about 75 % opaque black. It shows wherever the background picture is
    // transparent or missing.
    g.fillAll(juce::Colour(0xBF000000));
    if (backgroundImage.isValid())
        g.drawImage(backgroundImage, juce::Rectangle<float>(0.0f, 0.0f, 280.0f, 85.0f));
}

void TopComponent::resized()
{
    // The value columns are w − 185 wide: at w = 280 they run from x 160 to 255. The error lines
    // start at 110 and are w − 135 = 145 wide, ending at the same 255, so they cover both the
    // caption and the value of the WC and CH rows.
    const int w = getWidth();
    clockPassFail->setBounds(50, 19, 29, 29);
    unitCaption->setBounds(110, 17, 50, 18);
    wcCaption->setBounds(110, 35, 50, 18);
    chCaption->setBounds(110, 53, 50, 18);
    deviceList->setBounds(160, 17, w - 185, 18);
    clockLabel->setBounds(160, 35, w - 185, 18);
    channelsLabel->setBounds(160, 53, w - 185, 18);
    titleLabel->setBounds(110, 35, w - 135, 18);
    adviceLabel->setBounds(110, 53, w - 135, 18);
}

void TopComponent::comboBoxChanged(juce::ComboBox* comboBoxThatHasChanged)
{
    if (comboBoxThatHasChanged != deviceList.get())
        return;
    // Item ids are the units' service numbers, as set in refreshDeviceList. If no unit matches,
    // the firmware text keeps its previous contents.
    selectedId = deviceList->getSelectedId();
    for (const UnitConnection& unit : units)
        if (static_cast<int>(unit.service) == selectedId)
            copyBounded(selectedFwText, sizeof selectedFwText, unit.fwText);
}

void TopComponent::buttonClicked(juce::Button* button)
{
    if (button != clockPassFail.get())
        return;
    // The current error sum becomes the acknowledged baseline, so updateStatus shows the normal
    // rows until the units count more resets.
    acknowledgedErrors = errorSum;
    showClockRows();
    for (UnitConnection& unit : units)
        unit.resetTiming();
}

void TopComponent::timerCallback() { updateStatus(); }

// Hides the error lines and shows the clock row, and the channel row when
// there are channels.
void TopComponent::showClockRows()
{
    titleLabel->setVisible(false);
    adviceLabel->setVisible(false);
    wcCaption->setVisible(true);
    chCaption->setVisible(true);
    clockLabel->setVisible(true);
    channelsLabel->setVisible(totalChannels != 0);
}

void TopComponent::setLamp(Lamp normal, Lamp over, Lamp down)
{
    if (normal == shownNormal && over == shownOver && down == shownDown)
        return;
    shownNormal = normal;
    shownOver = over;
    shownDown = down;
    const juce::Colour noOverlay = juce::Colours::transparentBlack;
    // The button is not resized to the picture. The pictures scale with the button and keep their
    // proportions, and the 0.0f hit-test alpha threshold lets the whole button take clicks.
    clockPassFail->setImages(false, true, true, pictureOf(normal), 1.0f, noOverlay, pictureOf(over), 1.0f,
                             noOverlay, pictureOf(down), 1.0f, noOverlay, 0.0f);
}
