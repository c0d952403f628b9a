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

TEST_F(PanelTest, AnEmptiedListClearsTheErrorCounters)
{
    records[0].clientRecord.resetCount = 5;
    add(0);
    listed();
    refresh();
    ASSERT_TRUE(probe().errorLinesShown());
    forgetFakeUnits(*panel);
    listed();
    EXPECT_EQ(probe().errorSum(), 0);
    EXPECT_EQ(probe().acknowledgedErrors(), 0);
    refresh();
    EXPECT_FALSE(probe().errorLinesShown());
    EXPECT_EQ(probe().lamp(), Lamp::RedDark);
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

TEST_F(PanelTest, LayoutFollowsTheWidth)
{
    panel->setSize(560, 170);
    EXPECT_EQ(probe().deviceList().getBounds(), juce::Rectangle<int>(160, 17, 375, 18));
    EXPECT_EQ(probe().clockLabel().getBounds(), juce::Rectangle<int>(160, 35, 375, 18));
    EXPECT_EQ(probe().titleLabel().getBounds(), juce::Rectangle<int>(110, 35, 425, 18));
    EXPECT_EQ(probe().lampButton().getBounds(), juce::Rectangle<int>(50, 19, 29, 29));
    EXPECT_EQ(probe().child("UNIT:").getBounds(), juce::Rectangle<int>(110, 17, 50, 18));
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
