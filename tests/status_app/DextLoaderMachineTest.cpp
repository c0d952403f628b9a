// DextLoader against a running machine with no card driver installed at
// first: registration, re-registration of the same version, an upgrade,
// deregistration, and callbacks that arrive after the loader is gone. Each
// test runs in its own process with its own machine.
#include "DextLoader.h"
#include "LoaderTestSupport.h"
#include "MachineHarness.h"
#include "OwnProcessScenario.h"

#include <VQXMachine/MainBundle.h>
#include <VQXMachine/RunLoopHost.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace machinetest;
using loadertest::kAlreadyInstalled;
using loadertest::kRegistered;
using loadertest::kUnregistered;
using loadertest::kUpgraded;

namespace {

const std::string kNoneRegistered = "No VQX Driver registered on the system.";

// The test's machine, with this process pointed at it.
struct Machine {
    explicit Machine(std::vector<std::string> options = {})
        : machine(MachineSetup({ "16" }, /*activate*/ false, {}, std::move(options)))
    {
        ::setenv("VQX_MACHINE_SOCKET", machine.socketPath().c_str(), 1);
    }
    // An application bundle holding the driver with these versions, made the main bundle.
    std::string useApplication(const std::string& name, const std::string& shortVersion, const std::string& build)
    {
        std::string app = makeApplication(machine.folder(), name, shortVersion, build);
        VQXSetMainExecutablePath((app + "/Contents/MacOS/VQX Status").c_str());
        return app;
    }
    TestMachine machine;
};

std::string status(const DextLoader& loader)
{
    char buffer[DextLoader::kStatusTextSize];
    loader.GetStatus(buffer, sizeof buffer);
    return buffer;
}

std::string installedVersion(const DextLoader& loader)
{
    char version[200], build[200];
    if (!loader.GetDextVersion(version, sizeof version) || !loader.GetDextBuild(build, sizeof build))
        return "<not installed>";
    return std::string(version) + " (" + build + ")";
}

// Runs the main run loop's callbacks until `condition` holds, keeping every
// status text the loader showed on the way.
struct Pump {
    bool until(const std::function<bool()>& condition)
    {
        return waitUntil([&] {
            VQXRunLoopPerformPending(CFRunLoopGetMain());
            if (loader) {
                std::string now = status(*loader);
                if (texts.empty() || texts.back() != now)
                    texts.push_back(now);
            }
            return condition();
        });
    }
    bool showed(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }

    const DextLoader* loader = nullptr;
    std::vector<std::string> texts;
};

// The start of the main window: the loader, the bundle check, a second
// properties request, and the first reply.
std::unique_ptr<DextLoader> startLikeTheMainWindow(Pump& pump)
{
    auto loader = std::make_unique<DextLoader>();
    pump.loader = loader.get();
    EXPECT_TRUE(loader->ConfirmDextPresence());
    loader->GetDextProperties();
    EXPECT_TRUE(pump.until([&] { return loader->queryRxdProperties(); }));
    return loader;
}

// Installs the current main bundle's driver with a loader of its own.
void install()
{
    Pump pump;
    auto loader = startLikeTheMainWindow(pump);
    loader->RegisterDextWithSystem();
    ASSERT_TRUE(pump.until([&] { return pump.showed(kRegistered) || pump.showed(kUpgraded); })) << status(*loader);
}

// Records the outcome of one request of its own.
struct Observer : vqxmachine::ExtensionRequestDelegate {
    vqxmachine::ReplacementAction actionForReplacingExtension(const vqxmachine::ExtensionProperties&,
                                                              const vqxmachine::ExtensionProperties&) override
    {
        return vqxmachine::ReplacementAction::Cancel;
    }
    void requestDidFinishWithResult(int64_t) override { done = true; }
    void requestDidFailWithError(int64_t, const std::string&) override { done = true; }
    void requestFoundProperties(const std::vector<vqxmachine::ExtensionProperties>& found) override
    {
        properties = found;
        done = true;
    }
    bool done = false;
    std::vector<vqxmachine::ExtensionProperties> properties;
};

// The installed copies, asked after every earlier request has been answered
// (the machine answers in order).
std::vector<vqxmachine::ExtensionProperties> installedCopies()
{
    auto observer = std::make_shared<Observer>();
    EXPECT_EQ(vqxmachine::submitExtensionRequest(vqxmachine::RequestKind::Properties, DextLoader::kDextIdentifier, "",
                                                 observer),
              kIOReturnSuccess);
    Pump pump;
    EXPECT_TRUE(pump.until([&] { return observer->done; }));
    return observer->properties;
}

} // namespace

TEST(DextLoaderOnMachine, RegistersWhenNothingIsInstalled)
{
    owntest::runInOwnProcess([] {
        Machine m;
        ASSERT_TRUE(m.machine.running());
        m.useApplication("VQX Status", "2.0.64", "7");
        Pump pump;
        auto loader = startLikeTheMainWindow(pump);
        EXPECT_EQ(status(*loader), kNoneRegistered);
        EXPECT_FALSE(loader->IsDextEnabled());
        EXPECT_EQ(loader->DoesVersionMatch(), -1);
        EXPECT_EQ(installedVersion(*loader), "<not installed>");

        loader->RegisterDextWithSystem();
        ASSERT_TRUE(pump.until([&] { return loader->IsDextEnabled() && loader->DoesVersionMatch() == 0; }))
            << status(*loader);
        EXPECT_TRUE(pump.showed(kRegistered));
        EXPECT_EQ(status(*loader), kRegistered);
        EXPECT_EQ(installedVersion(*loader), "2.0.64 (7)");
        EXPECT_FALSE(m.machine.channelsAvailable().empty()) << "the driver runs the card";
    });
}

// In the platform's developer mode the replacement question comes for the
// same version too, and the loader's answer cancels the request.
TEST(DextLoaderOnMachine, InDeveloperModeTheSameVersionIsNotInstalledAgain)
{
    owntest::runInOwnProcess([] {
        Machine m({ "--developer-mode" });
        ASSERT_TRUE(m.machine.running());
        m.useApplication("VQX Status", "2.0.64", "7");
        install();

        Pump pump;
        auto loader = startLikeTheMainWindow(pump);
        EXPECT_EQ(loader->DoesVersionMatch(), 0);
        EXPECT_TRUE(loader->IsDextEnabled());
        // As the "Register..." command does: the new window's properties request, then the activation.
        loader->GetDextProperties();
        loader->RegisterDextWithSystem();
        ASSERT_TRUE(pump.until([&] { return status(*loader) == kAlreadyInstalled; })) << status(*loader);
        EXPECT_EQ(installedVersion(*loader), "2.0.64 (7)");
        EXPECT_FALSE(loader->upgradingVersion);
    });
}

// Outside developer mode the platform asks nothing about the same version
// and build: the request finishes.
TEST(DextLoaderOnMachine, OutsideDeveloperModeTheSameVersionFinishesUnasked)
{
    owntest::runInOwnProcess([] {
        Machine m;
        ASSERT_TRUE(m.machine.running());
        m.useApplication("VQX Status", "2.0.64", "7");
        install();

        Pump pump;
        auto loader = startLikeTheMainWindow(pump);
        loader->GetDextProperties();
        loader->RegisterDextWithSystem();
        ASSERT_TRUE(pump.until([&] { return status(*loader) == kRegistered && loader->DoesVersionMatch() == 0; }))
            << status(*loader);
        EXPECT_FALSE(pump.showed(kAlreadyInstalled));
        EXPECT_EQ(installedVersion(*loader), "2.0.64 (7)");
    });
}

TEST(DextLoaderOnMachine, OlderInstalledVersionIsUpgraded)
{
    owntest::runInOwnProcess([] {
        Machine m;
        ASSERT_TRUE(m.machine.running());
        m.useApplication("Old", "2.0.0", "1");
        install();

        m.useApplication("VQX Status", "2.0.1", "1");
        Pump pump;
        auto loader = startLikeTheMainWindow(pump);
        EXPECT_EQ(loader->DoesVersionMatch(), 1);
        EXPECT_EQ(installedVersion(*loader), "2.0.0 (1)");
        // The automatic registration right after the first reply.
        loader->RegisterDextWithSystem();
        EXPECT_TRUE(loader->upgradingVersion);
        ASSERT_TRUE(pump.until([&] { return installedVersion(*loader) == "2.0.1 (1)" && loader->DoesVersionMatch() == 0; }))
            << status(*loader);
        EXPECT_EQ(status(*loader), kUpgraded);
        EXPECT_FALSE(loader->upgradingVersion);
    });
}

TEST(DextLoaderOnMachine, DeregistrationRemovesTheDriver)
{
    owntest::runInOwnProcess([] {
        Machine m;
        ASSERT_TRUE(m.machine.running());
        m.useApplication("VQX Status", "2.0.64", "7");
        install();

        Pump pump;
        auto loader = startLikeTheMainWindow(pump);
        ASSERT_TRUE(loader->IsDextEnabled());
        loader->DeregisterDextWithSystem();
        // The finish text, then the properties reply it asks for, which finds nothing.
        ASSERT_TRUE(pump.until([&] { return status(*loader) == kNoneRegistered; })) << status(*loader);
        EXPECT_TRUE(pump.showed(kUnregistered));
        EXPECT_FALSE(loader->IsDextEnabled());
        EXPECT_EQ(installedVersion(*loader), "<not installed>");
        EXPECT_TRUE(installedCopies().empty());

        loader->DeregisterDextWithSystem();
        EXPECT_TRUE(pump.until(
            [&] { return status(*loader) == "Unregistration failed, VQX Driver not found in this application."; }))
            << status(*loader);
    });
}

TEST(DextLoaderOnMachine, CallbacksAfterTheLoaderIsGoneTouchNothing)
{
    owntest::runInOwnProcess([] {
        Machine m;
        ASSERT_TRUE(m.machine.running());
        m.useApplication("Old", "2.0.0", "1");
        install();
        m.useApplication("VQX Status", "2.0.1", "1");

        // Every answer to these requests comes after the loader has gone. A
        // living loader would replace the older copy; without one the
        // replacement question is answered with Cancel.
        auto loader = std::make_unique<DextLoader>();
        loader->ConfirmDextPresence();
        loader->RegisterDextWithSystem();
        loader.reset();
        auto copies = installedCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].bundleShortVersion, "2.0.0") << "no loader, no replacement";

        // A deactivation goes on without the loader; its finish (which would
        // submit a properties request) reaches nobody.
        loader = std::make_unique<DextLoader>();
        loader->DeregisterDextWithSystem();
        loader.reset();
        EXPECT_TRUE(installedCopies().empty());
    });
}
