// The unit list's texts fit the panel at its default size: a unit's name and
// "No VQX found." are drawn whole, in the face that stands in for "Century
// Gothic" here, not cut short with an ellipsis.
#include "PanelProbe.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace windowtest;

// The text of the unit list (the combo box at (160, 17), 95 x 18): inside
// its outline, left of its arrow button.
const juce::Rectangle<int> kUnitListText { 162, 19, 63, 14 };

// Text is drawn light on the dark panel: white for a unit's name, half as
// strong for the text shown when the list is empty; the outline is dark grey.
bool isInk(juce::Colour c) { return c.getBrightness() > 0.45f; }

// The runs of columns with ink in them, left to right, each with the rows
// its ink reaches.
struct InkRun {
    int left, right;
    int top, bottom;
};

std::vector<InkRun> inkRuns(const juce::Image& image, juce::Rectangle<int> area)
{
    std::vector<InkRun> runs;
    bool inRun = false;
    for (int x = area.getX(); x < area.getRight(); ++x) {
        int top = area.getBottom(), bottom = area.getY() - 1;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            if (isInk(image.getPixelAt(x, y)))
                top = std::min(top, y), bottom = std::max(bottom, y);
        if (bottom < top) {
            inRun = false;
            continue;
        }
        if (!inRun)
            runs.push_back({ x, x, top, bottom });
        InkRun& run = runs.back();
        run.right = x;
        run.top = std::min(run.top, top);
        run.bottom = std::max(run.bottom, bottom);
        inRun = true;
    }
    return runs;
}

// A text cut short ends in "...": three small runs on the base line, below
// the upper part of the letters before them.
bool endsInEllipsis(const std::vector<InkRun>& runs)
{
    if (runs.size() < 4)
        return false;
    int textTop = runs.front().top, textBottom = runs.front().bottom;
    for (const InkRun& run : runs)
        textTop = std::min(textTop, run.top), textBottom = std::max(textBottom, run.bottom);
    const int lowerPart = textBottom - (textBottom - textTop) / 3;
    for (size_t i = runs.size() - 3; i < runs.size(); ++i)
        if (runs[i].top < lowerPart)
            return false;
    return true;
}

class PanelTextFit : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.stopTimer(); // the test lists the units itself
        panel.units.clear(); // whatever units the machine has are not this test's
    }
    void TearDown() override { forgetFakeUnits(panel); }

    TopComponent panel;
    TopComponentProbe probe { panel };
    FakeSharedRecords records;
};

TEST_F(PanelTextFit, UnitNamesAndTheEmptyListTextAreDrawnWhole)
{
    ASSERT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 280, 85));
    struct Case {
        const char* unit; // none: the list is empty
        const char* shown;
    };
    const Case cases[] = {
        { nullptr, "No VQX found." },
        { "VQX16-d4e5f60", "VQX16-d4e5f60" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        forgetFakeUnits(panel);
        if (c.unit != nullptr)
            addFakeUnit(panel, records, 0x7F000001u, c.unit);
        panel.refreshDeviceList();
        ASSERT_EQ(probe.deviceList().getText().isEmpty() ? probe.deviceList().getTextWhenNothingSelected()
                                                         : probe.deviceList().getText(),
                  c.shown);

        const auto runs = inkRuns(snapshot(panel), kUnitListText);
        ASSERT_FALSE(runs.empty()) << "no text drawn";
        EXPECT_FALSE(endsInEllipsis(runs)) << "the text is cut short";
    }
}

} // namespace
