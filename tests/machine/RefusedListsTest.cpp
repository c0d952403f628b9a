// Property lists the machine refuses rather than parses, from clients and
// from bundles: a client whose signature is nested too deep or holds too
// many objects counts as unsigned and holds no one up, and an installed
// extension whose Info.plist is too deep stays disabled while the machine
// starts and serves.
#include "MachineHarness.h"
#include "OpenGate.h"
#include "OversizedLists.h"
#include "Signature.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace machinetest;

namespace {

const std::string kIdentifier = VQX_DEXT_IDENTIFIER;
const std::string kNotPermitted = "0xe00002e2";

// Entitlements that let a process open the extension's user clients, with the excess.
std::string accessEntitlements(Excess excess)
{
    testplist::BinaryPlistWriter w;
    return paddedDictionary(w,
                            { { w.string("com.apple.developer.driverkit.userclient-access"),
                                w.array({ w.string(kIdentifier) }) } },
                            excess);
}

// A copy of unit_probe signed with `entitlements`, written as any program could.
std::string probeSignedWith(const std::string& folder, const std::string& name, const std::string& entitlements)
{
    const std::string probe = copyOfClient(folder, "unit_probe", name);
    signWithList(probe, entitlements);
    return probe;
}

} // namespace

// The extension admits only processes whose entitlement names it. Each probe
// is signed with that entitlement; the deep and the wide signature are
// refused whole, so those probes are turned away as unsigned ones are, while
// the probe with the same entitlement and no excess, and a client running
// beside them, are served.
TEST(RefusedLists, AClientWithADeepOrWideSignatureCountsAsUnsigned)
{
    TestMachine machine({ { "16" }, false });
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Restricted", "2.0.0", "1");
    sign(extensionExecutable(app),
         "<key>com.apple.developer.driverkit</key><true/><key>com.apple.developer.driverkit.transport.pci</key>"
         "<array><dict><key>IOPCIPrimaryMatch</key><string>0xA0161E5A&amp;0xF0FFFFFF</string></dict></array>");
    ASSERT_TRUE(has(machine.run("extension_requester", { "activate", kIdentifier, app }).second, "finished 0"));

    struct Probe {
        Excess excess;
        const char* name;
        std::string expected;
    };
    const Probe probes[] = {
        { Excess::None, "entitled", "0x00000000" },
        { Excess::Depth, "deep", kNotPermitted },
        { Excess::Width, "wide", kNotPermitted },
    };
    std::vector<std::unique_ptr<Process>> running;
    for (const auto& p : probes)
        running.push_back(machine.start(probeSignedWith(machine.folder(), p.name, accessEntitlements(p.excess)), { "open" }));
    auto other = machine.start("unit_probe", { "channels" });

    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(probes[i].name);
        EXPECT_EQ(running[i]->wait(), 0) << running[i]->output();
        EXPECT_TRUE(has(running[i]->output(), "open type=23 status=" + probes[i].expected)) << running[i]->output();
    }
    EXPECT_EQ(other->wait(), 0);
    EXPECT_TRUE(has(other->output(), "unit ")) << other->output();
}

// While the machine is held in the middle of reading one client's program,
// another client connects and is served; the held one is answered once the
// read goes on.
TEST(RefusedLists, ReadingOneClientsSignatureHoldsUpNoOtherClient)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    const std::string heldProgram = copyOfClient(machine.folder(), "unit_probe", "held_probe");
    OpenGate gate(heldProgram, machine.pid());
    if (!gate.unusable().empty())
        GTEST_SKIP() << gate.unusable();

    auto held = machine.start(heldProgram, { "channels" });
    ASSERT_TRUE(waitUntil([&] { return gate.holding(); })) << "the machine never opened the client's program";

    auto [status, output] = machine.run("unit_probe", { "channels" });
    EXPECT_EQ(status, 0) << "another client waited for the held client's signature";
    EXPECT_TRUE(has(output, "unit ")) << output;
    EXPECT_FALSE(held->wait(0ms)) << "the held client was served before its signature was read";

    gate.release();
    EXPECT_EQ(held->wait(), 0);
    EXPECT_TRUE(has(held->output(), "unit ")) << held->output();
}

// An installed copy whose Info.plist is nested 100,000 deep: the machine
// starts, lists the copy as disabled and runs no card with it.
TEST(RefusedLists, AnInstalledExtensionWithADeepInfoPlistStaysDisabled)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    ASSERT_EQ(machine.channelsAvailable().size(), 1u);
    machine.stop();
    const std::string installed = machine.extensionsFolder() + "/" + kIdentifier + ".dext/Info.plist";
    ASSERT_TRUE(std::filesystem::exists(installed));
    writeInfoPlist(installed, kIdentifier, Excess::Depth);

    ASSERT_TRUE(machine.restart({ "16" })) << "the machine did not start with the installed copy";
    const std::string listed = machine.run("extension_requester", { "properties", kIdentifier }).second;
    EXPECT_TRUE(has(listed, "found 1")) << listed;
    EXPECT_TRUE(has(listed, "enabled=0")) << listed;
    EXPECT_TRUE(machine.channelsAvailable().empty());
    EXPECT_TRUE(has(machine.control("list").text, "slot 0"));
}
