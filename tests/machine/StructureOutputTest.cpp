// Structure output as a client process gets it: the calibration words (a
// 64-byte answer) into buffers of several sizes. A buffer too small for the
// answer gets kIOReturnBadArgument and is left untouched; one with room gets
// the answer and nothing past it; a buffer larger than the inline limit is
// handed to the driver as memory and comes back whole.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace machinetest;

namespace {

struct RoomCase {
    const char* room;
    const char* line;
};

} // namespace

TEST(StructureOutput, ABufferTooSmallIsRefusedAndLeftAsItWas)
{
    const RoomCase cases[] = {
        { "0", "room=0 status=0xe00002c2 size=0 word15=0x00000000 untouched=1" },
        { "63", "room=63 status=0xe00002c2 size=0 word15=0x00000000 untouched=1" },
        { "64", "room=64 status=0x00000000 size=64 word15=0x00c10f0f untouched=1" },
        { "100", "room=100 status=0x00000000 size=64 word15=0x00c10f0f untouched=1" },
        // Through a memory descriptor: the granted channels' words (none granted), the buffer whole.
        { "8192", "room=8192 status=0x00000000 size=8192 word15=0x00000000 untouched=1" },
    };
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    std::vector<std::string> arguments { "calibration" };
    for (const auto& c : cases)
        arguments.push_back(c.room);
    auto [status, output] = machine.run("unit_probe", arguments);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << output;
        EXPECT_EQ(line, c.line);
    }
}
