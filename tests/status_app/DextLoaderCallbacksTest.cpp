// DextLoader's commands and its delegate callbacks, driven through the
// delegates it hands to a recording system: what each request sets in the
// loader's state and status text, and that a callback for a loader that is
// gone touches nothing.
#include "DextLoaderHolder.h"
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace loadertest;
using vqxmachine::ReplacementAction;
using vqxmachine::RequestKind;

namespace {

// The status texts the two commands set as soon as their requests are submitted, compared
// verbatim.
const std::string kRegistering = "Registering the VQX Driver, you may need to authorize the loading of the driver in "
                                 "System Preferences Privacy & Security.";
const std::string kDeregistering = "Deregistering the VQX Driver, you may need to authorize the removal of the driver "
                                   "in System Preferences Privacy & Security.";

// True when this exact line, newline included, is among the captured log lines.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test starts with a loader built from the recording system's submitter, so the properties
// request its constructor submits is always requests[0]. The loader is declared last, so it is
// destroyed before the system and application it was built against.
class DextLoaderCallbacks : public ::testing::Test {
protected:
    void SetUp() override { loader = std::make_unique<DextLoader>(system.submitter()); }

    // Reads the status through GetStatus into a buffer of the loader's own size, and fails the
    // test if GetStatus returns false.
    std::string status() const
    {
        char buffer[DextLoader::kStatusTextSize];
        EXPECT_TRUE(loader->GetStatus(buffer, sizeof buffer));
        return buffer;
    }

    FakeApplication app;
    RecordingSystem system;
    std::unique_ptr<DextLoader> loader;
};

} // namespace

// A fresh loader has submitted exactly one request, for the installed driver's properties, and
// knows no versions yet: DoesVersionMatch gives -1 and all four version fields are null.
TEST_F(DextLoaderCallbacks, InitStartsClearAndAsksForTheInstalledProperties)
{
    ASSERT_EQ(system.requests.size(), 1u);
    EXPECT_EQ(system.requests[0].kind, RequestKind::Properties);
    EXPECT_EQ(system.requests[0].identifier, "com.Tarvo.dext.VQXStatus.VQXDriver");
    EXPECT_FALSE(loader->Registering);
    EXPECT_EQ(loader->DoesVersionMatch(), -1);
    EXPECT_FALSE(loader->upgradingVersion);
    EXPECT_FALSE(loader->IsDextEnabled());
    EXPECT_EQ(loader->driverExtensionBundleShortVersion, nullptr);
    EXPECT_EQ(loader->driverExtensionBundleVersion, nullptr);
    EXPECT_EQ(loader->internalDextBundleShortVersion, nullptr);
    EXPECT_EQ(loader->internalDextBundleVersion, nullptr);
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(loader->queryRxdProperties());
}

// Registering sets Registering and its text, and asks to activate the driver from the
// application's bundle path. Deregistering clears Registering and resets the version match to -1,
// whatever a properties reply had set.
TEST_F(DextLoaderCallbacks, CommandsSubmitTheirRequestsAndSetTheirTexts)
{
    StreamCapture log;
    loader->RegisterDextWithSystem();
    ASSERT_EQ(system.requests.size(), 2u);
    EXPECT_EQ(system.requests[1].kind, RequestKind::Activation);
    EXPECT_EQ(system.requests[1].identifier, DextLoader::kDextIdentifier);
    EXPECT_EQ(system.requests[1].applicationBundlePath, app.bundlePath());
    EXPECT_TRUE(loader->Registering);
    EXPECT_FALSE(loader->upgradingVersion) << "versionMatches was -1";
    EXPECT_EQ(status(), kRegistering);

    // Answers the constructor's properties request, still the last one here, with an installed
    // 2.0.64 build 10. The loader rates that as a match (0).
    system.last().requestFoundProperties({ installed("2.0.64", "10") }); // versionMatches 0
    ASSERT_EQ(loader->DoesVersionMatch(), 0);
    loader->DeregisterDextWithSystem();
    ASSERT_EQ(system.requests.size(), 3u);
    EXPECT_EQ(system.requests[2].kind, RequestKind::Deactivation);
    EXPECT_EQ(system.requests[2].identifier, DextLoader::kDextIdentifier);
    EXPECT_FALSE(loader->Registering);
    EXPECT_EQ(loader->DoesVersionMatch(), -1);
    EXPECT_EQ(status(), kDeregistering);

    // Each command logs its own line, and the properties request logs the bundle identifier it
    // asks for.
    auto lines = logMessages(log.text());
    EXPECT_TRUE(contains(lines, "Request bundleID: com.Tarvo.dext.VQXStatus.VQXDriver\n"));
    EXPECT_TRUE(contains(lines, "DextLoader::RegisterDextWithSystem\n"));
    EXPECT_TRUE(contains(lines, "DextLoader::DeregisterDextWithSystem\n"));
}

// The loader's verdict when the system offers to replace an installed copy. Versions compare part
// by part, so 1.10 is above 1.9. A different build under the same version replaces and sets 1 or
// 2. Equal versions cancel and set 0, including 2.0.64d3 against 2.0.64 with builds 10 and 10.0. A
// lower new version cancels and leaves versionMatches alone.
TEST_F(DextLoaderCallbacks, ReplaceDecision)
{
    const std::string higherVersion = "Action replace: new bundle version higher than existing bundle version.\n";
    const std::string higherBuild
        = "Action replace: new build number higher than previous build number, but version strings are the same.\n";
    const std::string lowerBuild
        = "Action replace: new build number lower than previous build number, but version strings are the same.\n";
    struct Case {
        const char *existingShort, *existingBuild, *newShort, *newBuild;
        ReplacementAction action;
        int32_t versionMatches; // -1: left as it was
        std::string decisionLog; // empty: none
    } cases[] = {
        { "2.0.64", "10", "2.0.65", "1", ReplacementAction::Replace, 1, higherVersion },
        { "1.9", "5", "1.10", "5", ReplacementAction::Replace, 1, higherVersion },
        { "2.0.64", "10", "2.0.64", "11", ReplacementAction::Replace, 1, higherBuild },
        { "2.0.64", "10", "2.0.64", "9", ReplacementAction::Replace, 2, lowerBuild },
        { "2.0.64", "10", "2.0.64", "10", ReplacementAction::Cancel, 0, "" },
        { "2.0.64d3", "10", "2.0.64", "10.0", ReplacementAction::Cancel, 0, "" },
        { "2.0.64", "10", "2.0.63", "99", ReplacementAction::Cancel, -1, "" },
        { "2.0.64", "10", "2.0.63", "1", ReplacementAction::Cancel, -1, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.existingShort) + " (" + c.existingBuild + ") -> " + c.newShort + " (" + c.newBuild + ")");
        // A fresh loader for each row, so its constructor's properties request is the last one and
        // versionMatches starts at -1.
        loader = std::make_unique<DextLoader>(system.submitter());
        StreamCapture log;
        EXPECT_EQ(system.last().actionForReplacingExtension(installed(c.existingShort, c.existingBuild),
                                                            installed(c.newShort, c.newBuild)),
                  c.action);
        // A -1 here means the decision left versionMatches as the fresh loader had it.
        EXPECT_EQ(loader->DoesVersionMatch(), c.versionMatches);
        auto lines = logMessages(log.text());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Action for replacing extension (always called in developer mode).\n");
        EXPECT_EQ(lines[1], std::string("Replacing existing ") + c.existingShort + " (" + c.existingBuild
                      + ") with possibly newer: " + c.newShort + " (" + c.newBuild + ")\n");
        // Only a replacement logs a third line naming its reason; a cancellation logs just the two
        // fixed lines.
        EXPECT_EQ(lines.size() > 2 ? lines[2] : "", c.decisionLog);
    }
}

// The status text a finished request leaves, and whether upgradingVersion survives it. The flag is
// set when a registration starts with versionMatches at 1; a result of 0 clears it, a result of 1
// keeps it.
TEST_F(DextLoaderCallbacks, FinishTexts)
{
    struct Case {
        bool registering;
        bool upgrading; // a registration started while the bundle copy was newer
        int64_t result;
        std::string text;
        bool upgradingAfter;
    } cases[] = {
        { true, true, 0, kUpgraded, false },
        { true, false, 0, kRegistered, false },
        { true, true, 1, "Registration completed, result = 1", true },
        { true, false, -3, "Registration completed, result = -3", false },
        { false, false, 0, kUnregistered, false },
        { false, false, 1, "The VQX Driver has been deregistered successfully, no further action is required.", false },
        { false, false, 7, "The VQX Driver has been deregistered successfully (result = 7.)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        loader = std::make_unique<DextLoader>(system.submitter());
        loader->versionMatches = c.upgrading ? 1 : 0; // as the last properties reply left it
        c.registering ? loader->RegisterDextWithSystem() : loader->DeregisterDextWithSystem();
        // upgradingVersion is decided when the command is submitted, from versionMatches: 1 gives
        // true, 0 gives false.
        ASSERT_EQ(loader->upgradingVersion, c.upgrading);
        auto& request = system.last();
        size_t before = system.requests.size();
        // Set to 0 so the check below shows that finishing resets it to -1, along with submitting
        // a new properties request.
        loader->versionMatches = 0;
        request.requestDidFinishWithResult(c.result);
        EXPECT_EQ(status(), c.text);
        EXPECT_EQ(loader->upgradingVersion, c.upgradingAfter);
        ASSERT_EQ(system.requests.size(), before + 1) << "a finished request asks for the properties again";
        EXPECT_EQ(system.requests.back().kind, RequestKind::Properties);
        EXPECT_EQ(loader->DoesVersionMatch(), -1);
    }
}

// A failed registration keeps upgradingVersion set. A later successful registration therefore
// still reports the upgrade, even though it started with versionMatches at -1.
TEST_F(DextLoaderCallbacks, AnUpgradeThatFailsIsReportedByTheNextSuccessfulRegistration)
{
    loader->versionMatches = 1;
    loader->RegisterDextWithSystem();
    system.last().requestDidFailWithError(9, "The extension failed validation.");
    EXPECT_EQ(status(), "Registration failed, extension failed validation.");
    EXPECT_TRUE(loader->upgradingVersion);

    loader->GetDextProperties(); // as a new registration window does: versionMatches -1
    loader->RegisterDextWithSystem();
    system.last().requestDidFinishWithResult(0);
    EXPECT_EQ(status(), kUpgraded);
    EXPECT_FALSE(loader->upgradingVersion);
}

// Failure texts are indexed by the error code. Codes 0 and 14, and any code past the table such as
// 99, read "Something went wrong." Both commands share the table; only the leading word differs.
TEST_F(DextLoaderCallbacks, FailureTexts)
{
    const char* messages[] = {
        "Something went wrong.",
        "unknown error.",
        "missing entitlement.",
        ("The VQX Status app must be located in your /Applications folder to properly register and load the driver.  "
         "Please move the app to that location and try again."),
        "VQX Driver not found in this application.",
        "extension missing identifier.",
        "duplicate system extension identifier.",
        "unknown extension category.",
        "extension code signature is invalid.",
        "extension failed validation.",
        "this action is forbidden by system policy.",
        "VQX Driver installation cancelled by user.",
        "request superceded.",
        "authorization required.",
        "Something went wrong.",
    };
    for (bool registering : { true, false }) {
        for (int64_t code = 0; code <= 14; ++code) {
            SCOPED_TRACE((registering ? "registering, code " : "deregistering, code ") + std::to_string(code));
            loader = std::make_unique<DextLoader>(system.submitter());
            registering ? loader->RegisterDextWithSystem() : loader->DeregisterDextWithSystem();
            // The log is captured only after the command, so its first line is the failure itself.
            StreamCapture log;
            system.last().requestDidFailWithError(code, "described");
            std::string word = registering ? "Registration" : "Unregistration";
            EXPECT_EQ(status(), word + " failed, " + messages[code]);
            auto lines = logMessages(log.text());
            ASSERT_FALSE(lines.empty());
            char first[64];
            // The code is logged in hex, so 11 appears as b, the form the cancellation test
            // matches.
            std::snprintf(first, sizeof first, "Request did fail with Error %lx (described)\n", static_cast<long>(code));
            EXPECT_EQ(lines.front(), first);
            EXPECT_EQ(lines.back(), word + " failed, " + messages[code] + "\n");
        }
    }
    loader->RegisterDextWithSystem();
    system.last().requestDidFailWithError(99, "");
    EXPECT_EQ(status(), "Registration failed, Something went wrong.");
}

// A registration cancelled by the replacement decision: when the decision
// found the installed copy to be this version the user is told so; any other
// cancellation is reported as one.
TEST_F(DextLoaderCallbacks, CancelledRegistrationTexts)
{
    struct Case {
        const char* existingShort;
        const char* existingBuild;
        std::string text;
        bool failureLogged;
    } cases[] = {
        { "2.0.64", "10", kAlreadyInstalled, false },
        { "2.0.65", "1", "Registration failed, VQX Driver installation cancelled by user.", true },
    };
    // An installed 2.0.64 build 10 equals the bundled copy, so that cancellation is reported as
    // already installed and logs no failure line. An installed 2.0.65 is newer, and that
    // cancellation is reported as cancelled by the user.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        loader = std::make_unique<DextLoader>(system.submitter());
        loader->RegisterDextWithSystem();
        auto& activation = system.last();
        StreamCapture log;
        EXPECT_EQ(activation.actionForReplacingExtension(installed(c.existingShort, c.existingBuild),
                                                         installed("2.0.64", "10")),
                  ReplacementAction::Cancel);
        activation.requestDidFailWithError(11, "The request was canceled.");
        EXPECT_EQ(status(), c.text);
        auto lines = logMessages(log.text());
        EXPECT_TRUE(contains(lines, "Request did fail with Error b (The request was canceled.)\n"));
        EXPECT_EQ(contains(lines, "Registration failed, VQX Driver installation cancelled by user.\n"), c.failureLogged);
    }
    // A cancelled deregistration is no question of versions.
    loader->versionMatches = 0;
    // Even with versionMatches at 0, a cancelled deregistration gets the plain cancellation text.
    loader->DeregisterDextWithSystem();
    system.last().requestDidFailWithError(11, "");
    EXPECT_EQ(status(), "Unregistration failed, VQX Driver installation cancelled by user.");
}

// Error 4 during registration keeps what the earlier properties reply said about the installed
// copy. During deregistration it forgets that copy, clearing both version fields so GetDextVersion
// fails.
TEST_F(DextLoaderCallbacks, ExtensionNotFoundForgetsTheInstalledCopyOnlyWhenDeregistering)
{
    char version[16];
    // The constructor's properties request is still the last one, so this reply records an
    // installed 2.0.64 before registering.
    system.last().requestFoundProperties({ installed("2.0.64", "10") });
    loader->RegisterDextWithSystem();
    {
        StreamCapture log;
        system.last().requestDidFailWithError(4, "not found");
        EXPECT_TRUE(contains(logMessages(log.text()), "Detected registering, defaulting to not removing current settings\n"));
    }
    EXPECT_EQ(status(), "Registration failed, VQX Driver not found in this application.");
    EXPECT_TRUE(loader->IsDextEnabled());
    EXPECT_TRUE(loader->GetDextVersion(version, sizeof version));

    loader->DeregisterDextWithSystem();
    system.last().requestDidFailWithError(4, "not installed");
    EXPECT_EQ(status(), "Unregistration failed, VQX Driver not found in this application.");
    EXPECT_FALSE(loader->IsDextEnabled());
    EXPECT_EQ(loader->driverExtensionBundleShortVersion, nullptr);
    EXPECT_EQ(loader->driverExtensionBundleVersion, nullptr);
    EXPECT_FALSE(loader->GetDextVersion(version, sizeof version));
}

TEST_F(DextLoaderCallbacks, ApprovalTextWaitsForTheUser)
{
    loader->RegisterDextWithSystem();
    StreamCapture log;
    // Asking for approval leaves Registering set and logs a single line, and the status tells the
    // user where to approve.
    system.last().requestNeedsUserApproval();
    EXPECT_EQ(status(), "You must approve the driver in System Preferences Security & Privacy in order to use the VQX "
                        "Driver.\n\nPlease press \"Open System Settings\" on the dialog and proceed to allow the driver.");
    EXPECT_EQ(logMessages(log.text()), std::vector<std::string> { "Request needs user approval.\n" });
    EXPECT_TRUE(loader->Registering);
}

TEST_F(DextLoaderCallbacks, ARequestTheSystemDoesNotTakeIsReportedAsAFailure)
{
    system.answer = kIOReturnNotResponding;
    // With every submission refused, the constructor's properties request fails at once. Since the
    // loader is not registering, it reports an Unregistration failure; a refused registration then
    // reports its own.
    loader = std::make_unique<DextLoader>(system.submitter());
    EXPECT_EQ(status(), "Unregistration failed, unknown error.");
    EXPECT_FALSE(loader->queryRxdProperties());
    loader->RegisterDextWithSystem();
    EXPECT_EQ(status(), "Registration failed, unknown error.");
}

TEST_F(DextLoaderCallbacks, CallbacksAfterTheLoaderIsGoneTouchNothing)
{
    loader->RegisterDextWithSystem();
    auto activation = system.requests.back().delegate;
    auto properties = system.requests.front().delegate;
    loader.reset();
    // The recorded delegates outlive the loader. Once the loader is gone, the replacement decision
    // answers Cancel and the other callbacks change nothing, submitting no new properties request.
    EXPECT_EQ(activation->actionForReplacingExtension(installed("1.0", "1"), installed("2.0", "1")),
              ReplacementAction::Cancel);
    activation->requestNeedsUserApproval();
    activation->requestDidFailWithError(4, "gone");
    activation->requestDidFinishWithResult(0);
    properties->requestFoundProperties({ installed("2.0.64", "10") });
    EXPECT_EQ(system.requests.size(), 2u) << "no loader, so no new properties request";

    // The same through the holder that owns the loader.
    auto holder = std::make_unique<DextLoaderHolder>(std::make_unique<DextLoader>(system.submitter()));
    // The holder's loader submitted its properties request on construction, the third request.
    // After the holder is destroyed, its delegate submits nothing more.
    auto late = system.requests.back().delegate;
    holder.reset();
    late->requestFoundProperties({});
    late->requestDidFinishWithResult(0);
    EXPECT_EQ(system.requests.size(), 3u);
}
