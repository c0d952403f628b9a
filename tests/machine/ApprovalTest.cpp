// The user's approval of a first install (a machine run with
// --require-approval): the requester hears that approval is needed, and the
// request finishes once the user approves (ctl approve), fails as
// authorization required when they decline, and is dropped with its
// requester. Requests that come meanwhile wait behind it.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace machinetest;

namespace {

const std::string kIdentifier = VQX_DEXT_IDENTIFIER;
const std::string kAwaiting = "awaiting approval: " + kIdentifier + " 2.0.0 (1)";

MachineSetup approvalRequired(bool installedAtStart)
{
    return MachineSetup({ "16" }, installedAtStart, {}, { "--require-approval" });
}

// Activates the build's extension and waits until it awaits approval.
std::unique_ptr<Process> activateUntilApprovalIsAsked(TestMachine& machine)
{
    auto requester = machine.start("extension_requester", { "activate", kIdentifier, VQX_APP_BUNDLE });
    EXPECT_TRUE(requester->waitForLine("needs approval main=1")) << requester->output();
    EXPECT_TRUE(has(machine.control("list").text, kAwaiting)) << machine.control("list").text;
    return requester;
}

} // namespace

TEST(Approval, AFirstInstallFinishesOnceTheUserApproves)
{
    TestMachine machine(approvalRequired(false));
    ASSERT_TRUE(machine.running());
    auto requester = activateUntilApprovalIsAsked(machine);
    // Asked meanwhile, answered after the install: it finds the extension.
    auto asker = machine.start("extension_requester", { "properties", kIdentifier });
    EXPECT_TRUE(machine.channelsAvailable().empty()) << "nothing runs before the approval";

    const auto approved = machine.control("approve");
    EXPECT_EQ(approved.status, 0u) << approved.text;
    EXPECT_TRUE(requester->waitForLine("finished 0 main=1")) << requester->output();
    EXPECT_TRUE(asker->waitForLine("2.0.0(1) enabled=1")) << asker->output();
    EXPECT_FALSE(has(machine.control("list").text, "awaiting approval"));
    EXPECT_EQ(machine.channelsAvailable().size(), 1u);
}

TEST(Approval, ADeclinedInstallFailsAsAuthorizationRequired)
{
    TestMachine machine(approvalRequired(false));
    ASSERT_TRUE(machine.running());
    auto requester = activateUntilApprovalIsAsked(machine);

    EXPECT_EQ(machine.control("decline").status, 0u);
    EXPECT_TRUE(requester->waitForLine("failed 13 main=1")) << requester->output();
    EXPECT_TRUE(has(machine.run("extension_requester", { "properties", kIdentifier }).second, "found 0"));
    EXPECT_TRUE(machine.channelsAvailable().empty());
    // Nothing awaits a decision any more.
    const auto late = machine.control("approve");
    EXPECT_NE(late.status, 0u);
    EXPECT_TRUE(has(late.text, "no activation awaits approval")) << late.text;
}

TEST(Approval, ARequesterThatGoesTakesItsPendingInstallAlong)
{
    TestMachine machine(approvalRequired(false));
    ASSERT_TRUE(machine.running());
    auto requester = activateUntilApprovalIsAsked(machine);
    requester->signal(SIGKILL);
    requester->wait();
    EXPECT_TRUE(waitUntil([&] { return !has(machine.control("list").text, "awaiting approval"); }));
    EXPECT_NE(machine.control("approve").status, 0u);
    EXPECT_TRUE(has(machine.run("extension_requester", { "properties", kIdentifier }).second, "found 0"));
    // The next activation asks again.
    activateUntilApprovalIsAsked(machine);
}

// Once installed, an extension is not approved again: an upgrade asks only
// whether to replace the installed copy.
TEST(Approval, AnInstalledExtensionIsReplacedWithoutApproval)
{
    TestMachine machine(approvalRequired(true));
    ASSERT_TRUE(machine.running());
    const std::string newer = makeApplication(machine.folder(), "Newer", "2.1.0", "1");
    const auto [status, output] = machine.run("extension_requester", { "activate", kIdentifier, newer, "replace" });
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(has(output, "replace existing=2.0.0(1) offered=2.1.0(1)")) << output;
    EXPECT_TRUE(has(output, "finished 0 main=1")) << output;
    EXPECT_FALSE(has(output, "needs approval")) << output;
}
