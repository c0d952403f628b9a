// A client process killed outright has its connections closed by the
// machine: its channels come back and its streaming reference goes, so the
// card stops once no living client streams.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace machinetest;

namespace {

int available(TestMachine& machine)
{
    auto units = machine.channelsAvailable();
    return units.size() == 1 ? units[0].second : -1;
}

} // namespace

TEST(ProcessDeath, KilledStreamingClientsReleaseChannelsAndStreaming)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    auto first = machine.start("streaming_client", { "-H", "-n", "4", "-f", "0" });
    ASSERT_TRUE(first->waitForLine("streaming granted=4")) << first->output();
    auto second = machine.start("streaming_client", { "-H", "-n", "6", "-f", "8" });
    ASSERT_TRUE(second->waitForLine("streaming granted=6")) << second->output();
    EXPECT_EQ(available(machine), 6);
    EXPECT_TRUE(machine.streaming(0));

    first->signal(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return available(machine) == 10; }));
    EXPECT_TRUE(machine.streaming(0)); // the other client still streams

    second->signal(SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return available(machine) == 16; }));
    EXPECT_TRUE(waitUntil([&] { return !machine.streaming(0); }));
    EXPECT_NE(machine.control("list").text.find("connections: 0"), std::string::npos);

    // The unit serves a new client as before.
    auto [status, output] = machine.run("streaming_client", { "-n", "16" });
    EXPECT_EQ(status, 0) << output;
}
