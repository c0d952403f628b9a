// The panel's 30 ms refresh: clock source and rate of the selected unit,
// channels in use across all units, and the timing errors the units have
// counted since the user last acknowledged them.
#include "TopComponent.h"

#include "ByteText.h"
#include "ClockText.h"

#include <VQXUserClientInterface.h>

#include <cstddef>
#include <cstdio>
#include <limits>

namespace {

// The driver writes the shared records at any time: each word is loaded once,
// whole, and used from that copy.
uint32_t sharedWord(const void* record, size_t offset)
{
    // A relaxed atomic load gives one untorn read of a single word. Two words read this way may
    // still come from different driver writes.
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<const char*>(record) + offset),
                           __ATOMIC_RELAXED);
}

// Saturates rather than wraps: 3,000,000,000 gives 2,147,483,647.
int clampToInt(int64_t value)
{
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

} // namespace

void TopComponent::updateStatus()
{
    // The texts start zeroed, so with no selected, mapped unit the clock text stays empty and
    // external stays false.
    char clockText[clocktext::kTextSize] = {};
    char channelText[256] = {};
    bool external = false;
    // Wide sums: a record's words are the driver's to write, so no sum of
    // them may overflow.
    int64_t channels = 0;
    int64_t freeChannels = 0;
    int64_t resets = 0;

    for (UnitConnection& unit : units) {
        const ControlBlock* control = unit.controlBlock();
        // Only the unit whose service number is the selected item id sets the clock text and the
        // external flag.
        if (control != nullptr && static_cast<int>(unit.service) == selectedId) {
            external = clocktext::updateClock(sharedWord(control, offsetof(ControlBlock, audioControl)),
                                              sharedWord(control, offsetof(ControlBlock, wordClockEstimate)),
                                              unit.firmwareWord, unit.rateKHz, unit.rateText, clockText);
        }
        // Every unit's maxChannels counts, even unmapped ones, while free channels come only from
        // units with both records. Two 16-channel units with one unmapped give 32 channels and at
        // least 16 of them "in use".
        channels += unit.maxChannels;
        const ClientRecord* record = unit.clientRecord();
        if (control != nullptr && record != nullptr) {
            freeChannels += sharedWord(control, offsetof(ControlBlock, freeChannels));
            resets += sharedWord(record, offsetof(ClientRecord, resetCount));
        }
    }

    totalChannels = clampToInt(channels);
    errorSum = clampToInt(resets);

    // The channel text changes only while errors are acknowledged. Otherwise it keeps its last
    // value, hidden behind the error lines.
    if (errorSum == acknowledgedErrors) {
        std::snprintf(channelText, sizeof channelText, "%lld/%lld in use", static_cast<long long>(channels - freeChannels),
                      static_cast<long long>(channels));
        channelsLabel->setText(channelText, juce::dontSendNotification);
        channelsLabel->setVisible(totalChannels != 0);
    }

    // With no channels the no-device state wins, even over unacknowledged errors.
    if (totalChannels <= 0) {
        copyBounded(selectedFwText, sizeof selectedFwText, "FW version: <no device>");
        clockLabel->setText({}, juce::dontSendNotification);
        setLamp(Lamp::RedDark, Lamp::None, Lamp::None);
        showClockRows();
        return;
    }

    // A green lamp means an external clock. The pressed picture is the dark variant of the same
    // colour.
    if (errorSum == acknowledgedErrors) {
        if (external)
            setLamp(Lamp::GreenLit, Lamp::None, Lamp::GreenDark);
        else
            setLamp(Lamp::RedLit, Lamp::None, Lamp::RedDark);
        clockLabel->setText(stringFromBytes(clockText, sizeof clockText), juce::dontSendNotification);
        clockLabel->setColour(juce::Label::textColourId, external ? juce::Colours::white : juce::Colours::red);
        showClockRows();
        return;
    }

    titleLabel->setText("CPU bandwidth error.", juce::dontSendNotification);
    adviceLabel->setText("Please power cycle VQX.", juce::dontSendNotification);
    titleLabel->setVisible(true);
    adviceLabel->setVisible(true);
    wcCaption->setVisible(false);
    chCaption->setVisible(false);
    clockLabel->setVisible(false);
    channelsLabel->setVisible(false);

    // The countdowns are counted in 30 ms refreshes. The tick that lights the lamp sets
    // litCountdown to 25, and the next 25 checks (25 down to 1) darken it on the last, so it stays
    // lit about 750 ms and then dark about as long. darkCountdown starts at 0, so the first error
    // tick lights the lamp.
    if (lampLit) {
        if (litCountdown-- <= 1) {
            lampLit = false;
            darkCountdown = darkPeriod;
            setLamp(Lamp::RedDark, Lamp::None, Lamp::None);
        }
    } else if (darkCountdown-- <= 1) {
        lampLit = true;
        litCountdown = litPeriod;
        setLamp(Lamp::RedLit, Lamp::None, Lamp::None);
    }
}
