// The status panel against a machine with virtual units and a streaming
// client: what it lists and shows as the units change, down to the texts.
// Each scenario runs in a process of its own (see OwnProcessScenario.h).
#include "MachineHarness.h"
#include "MainRunLoopCarrier.h"
#include "OwnProcessScenario.h"
#include "PanelProbe.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using Lamp = TopComponentProbe::Lamp;

// Runs the message loop (which carries the main run loop) until `condition`
// holds; false at the timeout.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

// Runs the message loop for a while, for checks that nothing changes.
void pumpFor(std::chrono::milliseconds period)
{
    pumpUntil([] { return false; }, period);
}

TEST(PanelOnMachine, FollowsTheUnitsClockErrorsAndRemovals)
{
    owntest::runInOwnProcess([] {
        machinetest::TestMachine machine(machinetest::MachineSetup({ "16,guid=0x00A1B2C3D4E5F607", "8" }));
        ASSERT_TRUE(machine.running());
        ::setenv("VQX_MACHINE_SOCKET", machine.socketPath().c_str(), 1);
        auto streaming = machine.start("streaming_client", { "-u", "0", "-n", "4", "-H" });
        ASSERT_TRUE(streaming->waitForLine("streaming"));

        MainRunLoopCarrier runLoop;
        TopComponent panel;
        TopComponentProbe probe(panel);

        // Both units listed, the newest selected; 4 of 24 channels in use.
        ASSERT_TRUE(pumpUntil([&] { return probe.deviceList().getNumItems() == 2 && probe.selectedId() != 0; }));
        EXPECT_EQ(probe.deviceList().getItemText(0), "VQX16-d4e5f60");
        EXPECT_EQ(probe.deviceList().getItemText(1), "VQX-8");
        EXPECT_EQ(probe.selectedId(), probe.deviceList().getItemId(1));
        ASSERT_TRUE(pumpUntil([&] { return probe.channelText() == "4/24 in use"; })) << probe.channelText();
        EXPECT_TRUE(pumpUntil([&] { return probe.clockText() == "int, 44.1 kHz"; })) << probe.clockText();
        EXPECT_EQ(probe.lamp(), Lamp::RedLit);
        EXPECT_STREQ(panel.selectedFwText, "FW version: 1.0.0 (build: 19)");

        // An external word clock at 48 kHz on the selected unit.
        machine.control("wordclock", { "1", "48000" });
        EXPECT_TRUE(pumpUntil([&] { return probe.clockText() == "ext, 48 kHz"; })) << probe.clockText();
        EXPECT_EQ(probe.lamp(), Lamp::GreenLit);

        // A hardware error on the streaming unit: the error lines within about a second.
        machine.control("error", { "0", "1" });
        ASSERT_TRUE(pumpUntil([&] { return probe.errorLinesShown(); }, 3s));
        EXPECT_EQ(probe.titleText(), "CPU bandwidth error.");
        EXPECT_EQ(probe.adviceText(), "Please power cycle VQX.");
        EXPECT_EQ(probe.errorSum(), 1);

        // The click acknowledges and sends every unit a forced reset, which
        // no reset counter counts.
        probe.lampButton().triggerClick();
        ASSERT_TRUE(pumpUntil([&] { return !probe.errorLinesShown() && probe.lamp() == Lamp::GreenLit; }));
        pumpFor(2500ms);
        EXPECT_FALSE(probe.errorLinesShown());
        EXPECT_EQ(probe.errorSum(), 1);
        for (const UnitConnection& unit : panel.units) {
            ASSERT_NE(unit.clientRecord(), nullptr);
            EXPECT_EQ(unit.clientRecord()->resetCount, unit.maxChannels == 16 ? 1u : 0u) << unit.deviceUID;
        }

        // The unit that counted the error goes: the sum drops below what was
        // acknowledged, which shows as errors again.
        streaming = nullptr;
        machine.control("unplug", { "0" });
        ASSERT_TRUE(pumpUntil([&] { return probe.deviceList().getNumItems() == 1; }));
        EXPECT_EQ(probe.deviceList().getItemText(0), "VQX-8");
        EXPECT_TRUE(pumpUntil([&] { return probe.errorLinesShown(); }));

        // The last unit goes: nothing listed, no errors, a dark lamp.
        machine.control("unplug", { "1" });
        ASSERT_TRUE(pumpUntil([&] { return probe.deviceList().getNumItems() == 0; }));
        EXPECT_EQ(probe.deviceList().getTextWhenNothingSelected(), "No VQX found.");
        EXPECT_TRUE(pumpUntil([&] { return !probe.errorLinesShown() && probe.lamp() == Lamp::RedDark; }));
        EXPECT_FALSE(probe.channelRowShown());
        EXPECT_STREQ(panel.selectedFwText, "FW version: <no device>");
    });
}

} // namespace
