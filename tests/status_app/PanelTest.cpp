// The status panel's refresh, selection, lamp and layout, with units whose
// shared records the test writes as the driver would.
#include "PanelProbe.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Lamp = TopComponentProbe::Lamp;

constexpr uint32_t kExternal = 1u << 20;
constexpr io_service_t kFirstFakeService = 0x7F000001u;

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel = std::make_unique<TopComponent>();
        panel->stopTimer(); // the test runs each refresh itself
        panel->units.clear(); // whatever units the machine has are not this test's
        panel->refreshDeviceList();
        dispatchPending();
    }
    void TearDown() override
    {
        forgetFakeUnits(*panel);
        panel = nullptr;
    }

    // The combo box reports a new selection asynchronously, as it does to the user.
    static void dispatchPending() { juce::MessageManager::getInstance()->runDispatchLoopUntil(20); }

    UnitConnection& add(int index, int32_t maxChannels = 16, bool mapped = true)
    {
        char uid[16];
        std::snprintf(uid, sizeof uid, "VQX-%d", index);
        return addFakeUnit(*panel, records[index], kFirstFakeService + index, uid, maxChannels, mapped);
    }
    void listed()
    {
        panel->refreshDeviceList();
        dispatchPending();
    }
    void refresh(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            panel->updateStatus();
    }

    std::unique_ptr<TopComponent> panel;
    std::array<FakeSharedRecords, 4> records {};
    TopComponentProbe probe() { return TopComponentProbe(*panel); }
};

// What each child is when the panel is built: its name, tooltip,
// justification, whether it shows, and that no label can be edited.
TEST_F(PanelTest, ChildrenAsBuilt)
{
    const juce::Justification left = juce::Justification::centredLeft;
    const juce::Justification right = juce::Justification::centredRight;
    struct Child {
        juce::Component& component;
        const char* name;
        const char* text;
        const char* tooltip;
        juce::Justification justification;
        bool visible;
    };
    const Child children[] = {
        { probe().clockLabel(), "new label", "",
          "External (ext) means using connected word clock. Internal means using VQX device's clocking, which may "
          "drift from audio interface if no word clock cable connected.",
          left, true },
        { probe().channelsLabel(), "new label", "", "Channels in use across all units.", left, true },
        { probe().child("UNIT:"), "UNIT:", "UNIT:", "", right, true },
        { probe().child("WC:"), "WC:", "WC:", "", right, true },
        { probe().child("CH:"), "CH:", "CH:", "", right, true },
        { probe().titleLabel(), "Title", "", "", left, false },
        { probe().adviceLabel(), "Advice", "", "", left, false },
    };
    for (const Child& c : children) {
        SCOPED_TRACE(c.name + std::string(" ") + c.text);
        auto* label = dynamic_cast<juce::Label*>(&c.component);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->getName(), c.name);
        EXPECT_EQ(label->getText(), c.text);
        EXPECT_EQ(label->getTooltip(), c.tooltip);
        EXPECT_EQ(label->getJustificationType(), c.justification);
        EXPECT_EQ(label->isVisible(), c.visible);
        EXPECT_FALSE(label->isEditableOnSingleClick());
        EXPECT_FALSE(label->isEditableOnDoubleClick());
        EXPECT_FALSE(label->doesLossOfFocusDiscardChanges());
    }
    EXPECT_EQ(probe().deviceList().getName(), "Device List");
    EXPECT_EQ(probe().deviceList().getTooltip(), "Select device to inspect clocking.");
    EXPECT_EQ(probe().deviceList().getJustificationType(), left);
    EXPECT_EQ(probe().lampButton().getName(), "clockPassFail");
    EXPECT_EQ(probe().lampButton().getTooltip(), "Click to reset timing.");
}

TEST_F(PanelTest, ChannelsInUseAcrossUnits)
{
    // How a unit's record stands; every unit's ControlBlock reports `free`
    // channels, whether the panel may read it or not.
    enum class Record { Mapped, NoClientRecord, NothingMapped, Closed, OpenFailed };
    struct Unit {
        Record record;
        int32_t maxChannels;
        uint32_t free;
    };
    struct Case {
        const char* name;
        std::vector<Unit> units;
        const char* text;
    };
    const Case cases[] = {
        { "two units", { { Record::Mapped, 16, 16 }, { Record::Mapped, 16, 12 } }, "4/32 in use" },
        { "16 and 8", { { Record::Mapped, 16, 12 }, { Record::Mapped, 8, 8 } }, "4/24 in use" },
        // A record left as a failed open leaves it counts its 16 channels, all in use.
        { "a unit whose open failed", { { Record::OpenFailed, 0, 0 }, { Record::Mapped, 16, 16 } }, "16/32 in use" },
        { "a unit without its client record is fully in use",
          { { Record::NoClientRecord, 16, 16 }, { Record::Mapped, 8, 8 } }, "16/24 in use" },
        { "a unit with nothing mapped is fully in use",
          { { Record::NothingMapped, 8, 8 }, { Record::Mapped, 16, 16 } }, "8/24 in use" },
        { "a closed unit is fully in use", { { Record::Closed, 16, 16 }, { Record::Mapped, 8, 8 } }, "16/24 in use" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetFakeUnits(*panel);
        int index = 0;
        for (const Unit& u : c.units) {
            records[index].controlBlock.freeChannels = u.free;
            if (u.record == Record::OpenFailed) {
                panel->units.emplace_back();
            } else {
                UnitConnection& unit = add(index, u.maxChannels, u.record != Record::NothingMapped);
                if (u.record == Record::NoClientRecord)
                    unit.clientRecordAddress = 0;
                if (u.record == Record::Closed)
                    unit.isOpen = false;
            }
            ++index;
        }
        listed();
        refresh();
        EXPECT_EQ(probe().channelText(), c.text);
        EXPECT_TRUE(probe().channelRowShown());
    }
}

TEST_F(PanelTest, RecordsShorterThanTheirLayoutAreNotRead)
{
    records[0].controlBlock.freeChannels = 3;
    records[0].controlBlock.audioControl = kExternal;
    UnitConnection& unit = add(0);
    unit.controlBlockSize = sizeof(ControlBlock) - 4;
    listed();
    refresh();
    EXPECT_EQ(probe().channelText(), "16/16 in use");
    EXPECT_EQ(probe().clockText(), "");
}

TEST_F(PanelTest, ClockOfTheSelectedUnit)
{
    records[0].controlBlock.audioControl = 5u << 24; // 96 kHz, internal
    records[1].controlBlock.audioControl = kExternal;
    records[1].controlBlock.wordClockEstimate = 103079; // 48 kHz
    add(0);
    add(1);
    listed();
    EXPECT_EQ(probe().selectedId(), static_cast<int>(kFirstFakeService + 1)) << "the newest unit is selected";
    refresh();
    EXPECT_EQ(probe().clockText(), "ext, 48 kHz");
    EXPECT_EQ(probe().lamp(), Lamp::GreenLit);
    EXPECT_EQ(probe().lampDown(), Lamp::GreenDark);
    EXPECT_EQ(probe().clockTextColour(), juce::Colours::white);

    probe().deviceList().setSelectedId(static_cast<int>(kFirstFakeService));
    dispatchPending();
    refresh();
    EXPECT_EQ(probe().clockText(), "int, 96 kHz");
    EXPECT_EQ(probe().lamp(), Lamp::RedLit);
    EXPECT_EQ(probe().lampDown(), Lamp::RedDark);
    EXPECT_EQ(probe().clockTextColour(), juce::Colours::red);
    EXPECT_STREQ(panel->selectedFwText, "FW version: 1.0.0 (build: 1)");
}

TEST_F(PanelTest, NoUnits)
{
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    EXPECT_EQ(probe().clockText(), "");
    EXPECT_FALSE(probe().channelRowShown());
    EXPECT_STREQ(panel->selectedFwText, "FW version: <no device>");
    EXPECT_EQ(probe().deviceList().getTextWhenNothingSelected(), "No VQX found.");
}

TEST_F(PanelTest, UnitsThatCannotBeListedAreStillCounted)
{
    add(0).deviceUID[0] = '\0';
    add(1).service = 0;
    listed();
    EXPECT_EQ(probe().deviceList().getNumItems(), 0);
    EXPECT_EQ(probe().deviceList().getTextWhenNothingSelected(), "No VQX found.");
    refresh();
    EXPECT_EQ(probe().totalChannels(), 32);
    panel->units.back().service = kFirstFakeService + 1; // so that the fixture forgets it
}

TEST_F(PanelTest, DeviceUidBytesBecomeOneCharacterEach)
{
    UnitConnection& unit = add(0);
    std::snprintf(unit.deviceUID, sizeof unit.deviceUID, "VQX\x80\xff-\xc3");
    listed();
    const juce::String text = probe().deviceList().getItemText(0);
    ASSERT_EQ(text.length(), 7);
    EXPECT_EQ(text[3], 0x80);
    EXPECT_EQ(text[4], 0xFF);
    EXPECT_EQ(text[6], 0xC3);
}

TEST_F(PanelTest, ErrorsBlinkUntilAcknowledged)
{
    records[0].controlBlock.audioControl = kExternal;
    add(0);
    listed();
    refresh();
    ASSERT_FALSE(probe().errorLinesShown());

    records[0].clientRecord.resetCount = 1;
    refresh();
    EXPECT_TRUE(probe().errorLinesShown());
    EXPECT_EQ(probe().titleText(), "CPU bandwidth error.");
    EXPECT_EQ(probe().adviceText(), "Please power cycle VQX.");
    EXPECT_FALSE(probe().clockRowShown());
    EXPECT_FALSE(probe().channelRowShown());
    // 25 ticks lit, 25 dark, starting lit at once.
    EXPECT_EQ(probe().lamp(), Lamp::RedLit);
    refresh(24);
    EXPECT_EQ(probe().lamp(), Lamp::RedLit);
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    refresh(24);
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::RedLit);

    probe().lampButton().triggerClick();
    dispatchPending();
    EXPECT_EQ(probe().acknowledgedErrors(), 1);
    EXPECT_FALSE(probe().errorLinesShown());
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::GreenLit);
    EXPECT_TRUE(probe().clockRowShown());

    // A new reset in any unit brings the errors back.
    records[0].clientRecord.resetCount = 2;
    refresh();
    EXPECT_TRUE(probe().errorLinesShown());
}

// The blink keeps its phase across a click: the next error episode goes on
// where the last one stopped, and until its first change the lamp keeps the
// picture it had.
TEST_F(PanelTest, AClickDoesNotRestartTheBlink)
{
    records[0].controlBlock.audioControl = kExternal;
    add(0);
    listed();
    refresh();
    records[0].clientRecord.resetCount = 1;
    refresh(10); // the lamp lit at the first error tick, 15 lit ticks to go
    ASSERT_EQ(probe().lamp(), Lamp::RedLit);

    probe().lampButton().triggerClick();
    dispatchPending();
    refresh();
    ASSERT_EQ(probe().lamp(), Lamp::GreenLit);

    records[0].clientRecord.resetCount = 2;
    refresh(15);
    EXPECT_TRUE(probe().errorLinesShown());
    EXPECT_EQ(probe().lamp(), Lamp::GreenLit);
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    refresh(24);
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    refresh();
    EXPECT_EQ(probe().lamp(), Lamp::RedLit);
}

TEST_F(PanelTest, FewerErrorsThanAcknowledgedAlsoShowAndReturnWithoutAClick)
{
    records[0].clientRecord.resetCount = 3;
    add(0);
    add(1);
    listed();
    refresh();
    probe().lampButton().triggerClick();
    dispatchPending();
    refresh();
    ASSERT_FALSE(probe().errorLinesShown());

    records[0].clientRecord.resetCount = 1; // the sum is now below the acknowledged one
    refresh();
    EXPECT_TRUE(probe().errorLinesShown());
    records[0].clientRecord.resetCount = 3;
    refresh();
    EXPECT_FALSE(probe().errorLinesShown());
    EXPECT_TRUE(probe().clockRowShown());
    EXPECT_TRUE(probe().channelRowShown());
}

// When the last unit goes, the panel forgets the errors it counted and
// acknowledged, and shows no clock: a unit that comes later starts clean.
TEST_F(PanelTest, AnEmptiedListForgetsTheErrorsAndTheClock)
{
    records[0].controlBlock.audioControl = kExternal;
    records[0].clientRecord.resetCount = 5;
    add(0);
    listed();
    refresh();
    ASSERT_TRUE(probe().errorLinesShown());
    probe().lampButton().triggerClick();
    dispatchPending();
    refresh();
    ASSERT_EQ(probe().acknowledgedErrors(), 5);
    ASSERT_EQ(probe().clockText(), "ext, 0 kHz");

    forgetFakeUnits(*panel);
    listed();
    EXPECT_EQ(probe().errorSum(), 0);
    EXPECT_EQ(probe().acknowledgedErrors(), 0);
    refresh();
    EXPECT_FALSE(probe().errorLinesShown());
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
    EXPECT_EQ(probe().clockText(), "");
    EXPECT_FALSE(probe().channelRowShown());

    records[1].controlBlock.freeChannels = 16;
    add(1);
    listed();
    refresh();
    EXPECT_FALSE(probe().errorLinesShown());
    EXPECT_EQ(probe().channelText(), "0/16 in use");
}

TEST_F(PanelTest, AClickWithNoUnitsOnlyShowsTheRows)
{
    probe().lampButton().triggerClick();
    dispatchPending();
    EXPECT_TRUE(probe().clockRowShown());
    EXPECT_FALSE(probe().channelRowShown());
    EXPECT_FALSE(probe().errorLinesShown());
}

// 25 ticks a blink phase: 750 ms of real time.
TEST(Panel, RefreshesEvery30Milliseconds)
{
    TopComponent panel;
    EXPECT_TRUE(panel.isTimerRunning());
    EXPECT_EQ(panel.getTimerInterval(), 30);
    forgetFakeUnits(panel);
}

// The lamp as a person sees it, from the pictures' own colours: red and dark
// with no units, lit red on the internal clock and lit green on an external
// one (each darker while pressed), and red blinking while errors show.
TEST_F(PanelTest, LampPicturesAsSeen)
{
    // The average colour of a picture's middle, where the lamp's glass is.
    const auto look = [](const juce::Image& picture) {
        const juce::Rectangle<int> glass = picture.getBounds().withSizeKeepingCentre(16, 16);
        int r = 0, g = 0, n = 0;
        for (int y = glass.getY(); y < glass.getBottom(); ++y)
            for (int x = glass.getX(); x < glass.getRight(); ++x, ++n) {
                r += picture.getPixelAt(x, y).getRed();
                g += picture.getPixelAt(x, y).getGreen();
            }
        r /= n;
        g /= n;
        const bool red = r > g;
        const bool lit = std::max(r, g) > 150;
        return std::string(lit ? "lit " : "dark ") + (red ? "red" : "green");
    };
    EXPECT_EQ(look(probe().lampPicture()), "dark red") << "as built";
    refresh();
    EXPECT_EQ(look(probe().lampPicture()), "dark red") << "no units";

    add(0);
    listed();
    refresh();
    EXPECT_EQ(look(probe().lampPicture()), "lit red") << "internal clock";
    EXPECT_EQ(look(probe().lampPressedPicture()), "dark red");

    records[0].controlBlock.audioControl = kExternal;
    refresh();
    EXPECT_EQ(look(probe().lampPicture()), "lit green") << "external clock";
    EXPECT_EQ(look(probe().lampPressedPicture()), "dark green");

    records[0].controlBlock.audioControl = 0;
    records[0].clientRecord.resetCount = 1;
    refresh();
    EXPECT_EQ(look(probe().lampPicture()), "lit red") << "errors, lit";
    EXPECT_EQ(look(probe().lampPressedPicture()), "lit red") << "no picture of its own while pressed";
    refresh(25);
    EXPECT_EQ(look(probe().lampPicture()), "dark red") << "errors, dark";

    // Acknowledged in a lit phase, on the internal clock: the same picture,
    // and the pressed picture comes back.
    refresh(25);
    ASSERT_EQ(look(probe().lampPicture()), "lit red") << "errors, lit again";
    probe().lampButton().triggerClick();
    dispatchPending();
    refresh();
    EXPECT_EQ(look(probe().lampPicture()), "lit red");
    EXPECT_EQ(look(probe().lampPressedPicture()), "dark red");
}

// In a larger window the background picture keeps its 280 x 85 at the top
// left; the rest is the translucent black.
TEST_F(PanelTest, BackgroundKeepsItsSize)
{
    panel->setSize(560, 170);
    const juce::Image shot = panel->createComponentSnapshot(panel->getLocalBounds(), false);
    int other = 0;
    for (int y = 85; y < 170; ++y)
        for (int x = 0; x < 560; ++x)
            other += shot.getPixelAt(x, y).getARGB() != 0xBF000000u ? 1 : 0;
    EXPECT_EQ(other, 0) << "pixels below the picture's 85 rows that are not translucent black";
    int picture = 0;
    for (int y = 0; y < 85; ++y)
        for (int x = 0; x < 50; ++x)
            picture += shot.getPixelAt(x, y).getARGB() != 0xBF000000u ? 1 : 0;
    EXPECT_GT(picture, 0) << "no background picture drawn";
}

// The lamp and the captions keep their place; the list, the values and the
// error lines grow with the width.
TEST_F(PanelTest, LayoutFollowsTheWidth)
{
    struct Child {
        juce::Component& component;
        juce::Rectangle<int> at280;
        juce::Rectangle<int> at560;
    };
    const Child children[] = {
        { probe().lampButton(), { 50, 19, 29, 29 }, { 50, 19, 29, 29 } },
        { probe().child("UNIT:"), { 110, 17, 50, 18 }, { 110, 17, 50, 18 } },
        { probe().child("WC:"), { 110, 35, 50, 18 }, { 110, 35, 50, 18 } },
        { probe().child("CH:"), { 110, 53, 50, 18 }, { 110, 53, 50, 18 } },
        { probe().deviceList(), { 160, 17, 95, 18 }, { 160, 17, 375, 18 } },
        { probe().clockLabel(), { 160, 35, 95, 18 }, { 160, 35, 375, 18 } },
        { probe().channelsLabel(), { 160, 53, 95, 18 }, { 160, 53, 375, 18 } },
        { probe().titleLabel(), { 110, 35, 145, 18 }, { 110, 35, 425, 18 } },
        { probe().adviceLabel(), { 110, 53, 145, 18 }, { 110, 53, 425, 18 } },
    };
    for (const Child& c : children) {
        SCOPED_TRACE(c.component.getName());
        EXPECT_EQ(c.component.getBounds(), c.at280);
    }
    panel->setSize(560, 170);
    for (const Child& c : children) {
        SCOPED_TRACE(c.component.getName());
        EXPECT_EQ(c.component.getBounds(), c.at560);
    }
}

TEST_F(PanelTest, TextIsDrawnWhiteInTheApplicationsFont)
{
    // The requested face is not installed here: text must still be drawn.
    records[0].controlBlock.audioControl = kExternal;
    records[0].controlBlock.wordClockEstimate = 103079;
    add(0);
    listed();
    refresh();
    const juce::Image image = panel->createComponentSnapshot(panel->getLocalBounds());
    int white = 0;
    for (int y = 35; y < 53; ++y)
        for (int x = 160; x < 255; ++x) {
            const juce::Colour c = image.getPixelAt(x, y);
            white += c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200 ? 1 : 0;
        }
    EXPECT_GT(white, 20);
    EXPECT_EQ(probe().clockLabel().getLookAndFeel().getLabelFont(probe().clockLabel()).getHeight(), 13.0f);
}

} // namespace
