// Arrival and removal notifications as a watching process gets them: the
// units present at start, then each card plugged or unplugged, every
// callback on the thread whose run loop carries the notification port.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>

using namespace machinetest;

namespace {

uint64_t idIn(const std::string& line)
{
    // "arrived <id> ..." or "removed <id> ..."
    size_t space = line.find(' ');
    return space == std::string::npos ? 0 : std::strtoull(line.c_str() + space + 1, nullptr, 10);
}

} // namespace

class Notifications : public ::testing::TestWithParam<std::vector<std::string>> { };

TEST_P(Notifications, PresentPluggedAndUnpluggedUnitsAreDeliveredOnTheRunLoopThread)
{
    TestMachine machine({ { "16", "8,guid=0x00000000ABCDEF12" } });
    ASSERT_TRUE(machine.running());
    auto watcher = machine.start("unit_probe", GetParam());

    auto first = watcher->readLine();
    auto second = watcher->readLine();
    ASSERT_TRUE(first && second) << watcher->output();
    EXPECT_NE(first->find("VQX-16 loop_thread=1"), std::string::npos) << *first;
    EXPECT_NE(second->find("VQX8-abcdef1 loop_thread=1"), std::string::npos) << *second;
    ASSERT_TRUE(watcher->waitForLine("ready terminate=0x00000000 match=0x00000000")) << watcher->output();

    ASSERT_EQ(machine.control("add", { "8" }).status, 0u);
    auto added = watcher->readLine();
    ASSERT_TRUE(added) << watcher->output();
    EXPECT_NE(added->find("arrived"), std::string::npos);
    EXPECT_NE(added->find("VQX-8 loop_thread=1"), std::string::npos) << *added;

    ASSERT_EQ(machine.control("unplug", { "0" }).status, 0u);
    auto removed = watcher->readLine();
    ASSERT_TRUE(removed) << watcher->output();
    EXPECT_NE(removed->find("removed"), std::string::npos) << *removed;
    EXPECT_NE(removed->find("loop_thread=1"), std::string::npos) << *removed;
    EXPECT_EQ(idIn(*removed), idIn(*first));

    // A card plugged again is a new unit.
    ASSERT_EQ(machine.control("plug", { "0" }).status, 0u);
    auto replugged = watcher->readLine();
    ASSERT_TRUE(replugged) << watcher->output();
    EXPECT_NE(replugged->find("VQX-16 loop_thread=1"), std::string::npos) << *replugged;
    EXPECT_NE(idIn(*replugged), idIn(*first));
}

INSTANTIATE_TEST_SUITE_P(RunLoops, Notifications,
                         ::testing::Values(std::vector<std::string> { "watch" },
                                           std::vector<std::string> { "watch", "thread" }),
                         [](const auto& info) { return info.param.size() == 1 ? "MainThread" : "OwnThread"; });

// However the unit goes, unplugged or with its machine, a process that had
// it open sees the same: its terminated notification, calls that answer
// kIOReturnNotAttached, a mapping that stays readable until unmapped.
struct UnitGoneCase {
    const char* name;
    std::function<void(TestMachine&)> end;
    bool machineStays;
};

void PrintTo(const UnitGoneCase& c, std::ostream* os) { *os << c.name; }

class UnitGone : public ::testing::TestWithParam<UnitGoneCase> { };

TEST_P(UnitGone, ConnectionCallsFailButMappingsStayReadableUntilUnmapped)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    auto probe = machine.start("unit_probe", { "survive" });
    ASSERT_TRUE(probe->waitForLine("ready")) << probe->output();

    GetParam().end(machine);
    auto after = probe->waitForLine("terminated");
    ASSERT_TRUE(after) << probe->output();
    EXPECT_NE(after->find("call=0xe00002d9"), std::string::npos) << *after; // kIOReturnNotAttached
    EXPECT_NE(after->find("mapped_max=16"), std::string::npos) << *after;
    auto closing = probe->readLine();
    ASSERT_TRUE(closing) << probe->output();
    // Unmap and close succeed; the gone service cannot be opened again (kIOReturnNoDevice).
    EXPECT_EQ(*closing, "unmap=0x00000000 close=0x00000000 reopen=0xe00002c0");
    EXPECT_EQ(probe->wait(), 0);
    if (GetParam().machineStays)
        EXPECT_NE(machine.control("list").text.find("connections: 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnitGone,
    ::testing::Values(
        UnitGoneCase { "Unplugged", [](TestMachine& m) { ASSERT_EQ(m.control("unplug", { "0" }).status, 0u); }, true },
        UnitGoneCase { "MachineEnded", [](TestMachine& m) { m.stop(SIGTERM); }, false },
        UnitGoneCase { "MachineKilled", [](TestMachine& m) { m.stop(SIGKILL); }, false }),
    [](const auto& info) { return std::string(info.param.name); });
