// A machine that ends and starts again on the same socket under running
// client processes: they see its units terminated, calls on what it served
// fail from then on, and they find the new machine's units by themselves.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>

using namespace machinetest;

namespace {

struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

// An orderly end removes the socket; a killed machine leaves it behind.
const auto kEndings = ::testing::Values(Ending { "Ended", SIGTERM }, Ending { "Killed", SIGKILL });
const auto kEndingName = [](const auto& info) { return std::string(info.param.name); };

} // namespace

class MachineRestart : public ::testing::TestWithParam<Ending> { };

// The new machine numbers its unit and its connection as the old one did:
// the old handles must still not reach them.
TEST_P(MachineRestart, OldHandlesStayGoneAndTheNewMachinesUnitIsAnother)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    auto probe = machine.start("unit_probe", { "rejoin" });
    ASSERT_TRUE(probe->waitForLine("ready")) << probe->output();

    machine.stop(GetParam().signal);
    auto terminated = probe->waitForLine("terminated");
    ASSERT_TRUE(terminated) << probe->output();
    EXPECT_EQ(*terminated, "terminated call=0xe00002d9 mapped_max=16"); // kIOReturnNotAttached

    ASSERT_TRUE(machine.restart({ "8" }));
    auto arrived = probe->waitForLine("arrived");
    ASSERT_TRUE(arrived) << probe->output();
    // The old service answers kIOReturnNoDevice and has no properties; its
    // connection kIOReturnNotAttached.
    EXPECT_EQ(*arrived, "arrived same_handle=0 open=0x00000000 call=0x00000000 uid=VQX-8 old_call=0xe00002d9 "
                        "old_reopen=0xe00002c0 old_uid=");
    auto closing = probe->readLine();
    ASSERT_TRUE(closing) << probe->output();
    EXPECT_EQ(*closing, "unmap=0x00000000 close_old=0x00000000 close_new=0x00000000");
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_NE(machine.control("list").text.find("connections: 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineRestart, kEndings, kEndingName);

namespace {

// The unit's id in an "arrived <id> ..." or "removed <id> ..." line.
std::string idIn(const std::optional<std::string>& line)
{
    std::istringstream words(line.value_or(""));
    std::string what, id;
    words >> what >> id;
    return id;
}

} // namespace

// Each unit alive when its machine goes is removed, once: those that came
// and went before are not. And twice over: each new machine is asked for
// the notifications again, and takes its units with it when it goes.
TEST(MachineRestartWatched, EveryUnitAliveIsRemovedAndTheNewMachinesUnitsArrive)
{
    TestMachine machine({ { "16", "8" } });
    ASSERT_TRUE(machine.running());
    auto watcher = machine.start("unit_probe", { "watch" });
    const auto first = watcher->readLine();
    ASSERT_TRUE(watcher->waitForLine("ready terminate=0x00000000 match=0x00000000")) << watcher->output();
    ASSERT_EQ(machine.control("add", { "8" }).status, 0u);
    const auto added = watcher->waitForLine("arrived");
    ASSERT_EQ(machine.control("unplug", { "0" }).status, 0u);
    ASSERT_EQ(idIn(watcher->waitForLine("removed")), idIn(first)) << watcher->output();

    for (const char* round : { "first", "second" }) {
        SCOPED_TRACE(round);
        machine.stop(SIGKILL);
        std::set<std::string> removed;
        for (int unit = 0; unit < 2; ++unit) {
            auto line = watcher->readLine();
            ASSERT_TRUE(line) << watcher->output();
            EXPECT_EQ(line->rfind("removed ", 0), 0u) << *line;
            removed.insert(idIn(line));
        }
        if (round == std::string("first"))
            EXPECT_TRUE(removed.count(idIn(added)) && !removed.count(idIn(first))) << watcher->output();

        ASSERT_TRUE(machine.restart({ "8", "16" }));
        auto eight = watcher->readLine();
        auto sixteen = watcher->readLine();
        ASSERT_TRUE(eight && sixteen) << watcher->output();
        EXPECT_NE(eight->find("arrived"), std::string::npos) << *eight;
        EXPECT_NE(eight->find("VQX-8 loop_thread=1"), std::string::npos) << *eight;
        EXPECT_NE(sixteen->find("VQX-16 loop_thread=1"), std::string::npos) << *sixteen;
    }
    // Still watching the machine of the day.
    ASSERT_EQ(machine.control("unplug", { "0" }).status, 0u);
    EXPECT_TRUE(watcher->waitForLine("removed")) << watcher->output();
}

class StreamingClientUnitGone : public ::testing::TestWithParam<Ending> { };

// The program stops at once, on standard error, whether the unit was
// unplugged (no signal) or its machine ended as Ctrl-C ends it.
TEST_P(StreamingClientUnitGone, TheHoldingClientEndsSayingSo)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    auto client = machine.start("streaming_client", { "-n", "4", "-H" }, true);
    ASSERT_TRUE(client->waitForLine("streaming granted=4")) << client->output();

    if (GetParam().signal == 0)
        ASSERT_EQ(machine.control("unplug", { "0" }).status, 0u);
    else
        machine.stop(GetParam().signal);
    EXPECT_TRUE(client->waitForLine("streaming_client: the unit has gone (unplugged, or its machine ended)"))
        << client->output();
    EXPECT_EQ(client->wait(), 5);
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamingClientUnitGone,
                         ::testing::Values(Ending { "Unplugged", 0 }, Ending { "MachineInterrupted", SIGINT }),
                         kEndingName);
