// What the machine checks of signatures, where the platform does: the
// requesting application's entitlement to install system extensions, the
// PCI devices an extension's transport entitlement names, and which
// processes may open an extension's user clients. Each refusal is shown
// with a copy of a client or of the extension signed without what it needs.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace machinetest;

namespace {

const std::string kIdentifier = VQX_DEXT_IDENTIFIER;
const std::string kNotPermitted = "0xe00002e2";

std::string run(TestMachine& machine, const std::string& program, const std::vector<std::string>& arguments)
{
    auto [status, output] = machine.run(program, arguments);
    EXPECT_EQ(status, 0) << output;
    return output;
}

// The driver extension's entitlements as built, with the user-client access
// and the PCI transport entitlement given.
std::string extensionKeys(bool allowAnyUserClient, const std::string& pciTransport)
{
    return "<key>com.apple.developer.driverkit</key><true/>"
        + std::string(allowAnyUserClient ? "<key>com.apple.developer.driverkit.allow-any-userclient-access</key><true/>" : "")
        + pciTransport;
}

std::string pciTransport(const std::string& dictionaries)
{
    return "<key>com.apple.developer.driverkit.transport.pci</key><array>" + dictionaries + "</array>";
}

std::string primaryMatch(const std::string& list)
{
    return "<dict><key>IOPCIPrimaryMatch</key><string>" + list + "</string></dict>";
}

// Whether the machine's listing has a service running on the slot's card.
bool driven(const std::string& list, int slot)
{
    const auto at = list.find("slot " + std::to_string(slot) + ": ");
    return at != std::string::npos && list.substr(at, list.find('\n', at) - at).find(" driven") != std::string::npos;
}

const std::string kBothModels = pciTransport(primaryMatch("0xA0161E5A&amp;0xF0FFFFFF") + primaryMatch("0xA0081E5A&amp;0xF0FFFFFF"));

} // namespace

// Activation and deactivation: only for a process signed with the install
// entitlement (boolean true). The build's extension is installed at start
// and stays installed whatever the refused requests asked.
TEST(Entitlements, ExtensionRequestsNeedTheInstallEntitlement)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    const std::string newer = makeApplication(machine.folder(), "Newer", "2.1.0", "1");
    struct Case {
        const char* name;
        std::optional<std::string> keys; // nothing: unsigned
    };
    const Case cases[] = {
        { "unsigned", std::nullopt },
        { "signed without it", "<key>com.apple.developer.driverkit.userclient-access</key><array><string>" + kIdentifier
              + "</string></array>" },
        { "false", "<key>com.apple.developer.system-extension.install</key><false/>" },
        { "a string, not a boolean", "<key>com.apple.developer.system-extension.install</key><string>true</string>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string requester = copyOfClient(machine.folder(), "extension_requester", "requester");
        if (c.keys)
            sign(requester, *c.keys);
        else
            removeSignature(requester);
        const std::string activated = run(machine, requester, { "activate", kIdentifier, newer, "replace" });
        EXPECT_TRUE(has(activated, "failed 2 main=1")) << activated;
        EXPECT_FALSE(has(activated, "replace existing")) << activated;
        const std::string deactivated = run(machine, requester, { "deactivate", kIdentifier });
        EXPECT_TRUE(has(deactivated, "failed 2 main=1")) << deactivated;
        // Asking what is installed needs nothing.
        EXPECT_TRUE(has(run(machine, requester, { "properties", kIdentifier }), "2.0.0(1) enabled=1"));
    }
    EXPECT_EQ(machine.channelsAvailable().size(), 1u);
}

struct TransportCase {
    const char* name;
    std::string entitlement;  // the extension's PCI transport entitlement
    std::vector<int> driven; // the slots whose card the extension then runs
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class PciTransport : public ::testing::TestWithParam<TransportCase> { };

// Three cards that the extension's personality matches (its IOPCIMatch
// masks the device id with 0xF0FF): a 16-channel (device id 0xA316), an
// 8-channel (0xA308) and another 16-channel card (0xA016). The extension
// runs only the cards that its PCI transport entitlement names as well.
TEST_P(PciTransport, TheExtensionRunsOnlyTheCardsItsEntitlementNames)
{
    const auto& c = GetParam();
    TestMachine machine({ { "16", "8", "16,device-id=0xA016" }, false });
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Entitled", "2.0.0", "1");
    sign(extensionExecutable(app), extensionKeys(true, c.entitlement));
    const std::string activated = run(machine, "extension_requester", { "activate", kIdentifier, app });
    EXPECT_TRUE(has(activated, "finished 0 main=1")) << activated;

    const std::string list = machine.control("list").text;
    for (int slot = 0; slot < 3; ++slot) {
        const bool expected = std::find(c.driven.begin(), c.driven.end(), slot) != c.driven.end();
        EXPECT_EQ(driven(list, slot), expected) << "slot " << slot << "\n" << list;
    }
    EXPECT_EQ(machine.channelsAvailable().size(), c.driven.size());
}

INSTANTIATE_TEST_SUITE_P(
    Entitlements, PciTransport,
    ::testing::Values(
        TransportCase { "BothModelsAsBuilt", kBothModels, { 0, 1, 2 } },
        TransportCase { "The16ChannelModelOnly", pciTransport(primaryMatch("0xA0161E5A&amp;0xF0FFFFFF")), { 0, 2 } },
        TransportCase { "The8ChannelModelOnly", pciTransport(primaryMatch("0xA0081E5A&amp;0xF0FFFFFF")), { 1 } },
        // Narrower than the personality: two device ids exactly, so not 0xA016.
        TransportCase { "ExactDeviceIds", pciTransport(primaryMatch("0xA3161E5A 0xA3081E5A")), { 0, 1 } },
        // Wider than the personality: the personality still decides.
        TransportCase { "TheVendorOnly", pciTransport(primaryMatch("0x00001E5A&amp;0x0000FFFF")), { 0, 1, 2 } },
        TransportCase { "AnotherVendor", pciTransport(primaryMatch("0xA0161234&amp;0xF0FFFFFF")), {} },
        TransportCase { "NoTransportEntitlement", "", {} },
        // A match dictionary with a key the machine does not evaluate names nothing.
        TransportCase { "AClassMatch", pciTransport("<dict><key>IOPCIClassMatch</key><string>0x04010000&amp;0xFFFF0000</string></dict>"),
                        {} }),
    [](const auto& info) { return std::string(info.param.name); });

struct AccessCase {
    const char* name;
    bool extensionAllowsAny;
    std::optional<std::string> processKeys; // nothing: unsigned
    bool permitted;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class UserClientAccess : public ::testing::TestWithParam<AccessCase> { };

// A process opens both user clients of a unit: allowed when the extension
// allows any process, or when the process's entitlement names the
// extension; otherwise IOServiceOpen answers kIOReturnNotPermitted.
TEST_P(UserClientAccess, OpenIsPermittedOnlyWhereAnEntitlementAllowsIt)
{
    const auto& c = GetParam();
    TestMachine machine({ { "16" }, false });
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Restricted", "2.0.0", "1");
    sign(extensionExecutable(app), extensionKeys(c.extensionAllowsAny, kBothModels));
    ASSERT_TRUE(has(run(machine, "extension_requester", { "activate", kIdentifier, app }), "finished 0"));

    const std::string probe = copyOfClient(machine.folder(), "unit_probe", "probe");
    if (c.processKeys)
        sign(probe, *c.processKeys);
    const std::string opened = run(machine, probe, { "open" });
    const std::string expected = c.permitted ? "0x00000000" : kNotPermitted;
    EXPECT_TRUE(has(opened, "open type=23 status=" + expected)) << opened;
    EXPECT_TRUE(has(opened, "open type=24 status=" + expected)) << opened;
    EXPECT_TRUE(has(machine.control("list").text, "connections: 0"));
}

const std::string kAccessToTheExtension
    = "<key>com.apple.developer.driverkit.userclient-access</key><array><string>" + kIdentifier + "</string></array>";

INSTANTIATE_TEST_SUITE_P(
    Entitlements, UserClientAccess,
    ::testing::Values(
        AccessCase { "AnyProcessWhenTheExtensionAllowsAny", true, std::nullopt, true },
        AccessCase { "UnsignedProcessRefused", false, std::nullopt, false },
        AccessCase { "ProcessNamingTheExtension", false, kAccessToTheExtension, true },
        AccessCase { "ProcessNamingAnotherExtension", false,
                     "<key>com.apple.developer.driverkit.userclient-access</key><array><string>com.example.other</string></array>",
                     false },
        AccessCase { "AccessNotAnArray", false,
                     "<key>com.apple.developer.driverkit.userclient-access</key><string>" + kIdentifier + "</string>",
                     false },
        // Installing extensions is another right.
        AccessCase { "InstallEntitlementIsNotAccess", false, "<key>com.apple.developer.system-extension.install</key><true/>",
                     false }),
    [](const auto& info) { return std::string(info.param.name); });
