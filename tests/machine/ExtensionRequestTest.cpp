// The system-extension requests as a requesting process sees them: the
// properties of the installed copy, activation from an application bundle
// (new install, and the replacement question for an installed copy),
// deactivation, and the error codes.
#include "MachineHarness.h"
#include "OversizedLists.h"
#include "Signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace machinetest;

namespace {

const std::string kIdentifier = VQX_DEXT_IDENTIFIER;

// Runs extension_requester with the given arguments. A nonzero exit status is recorded as a
// non-fatal failure, so the test goes on and checks the returned output with has().
std::string request(TestMachine& machine, const std::vector<std::string>& arguments)
{
    auto [status, output] = machine.run("extension_requester", arguments);
    EXPECT_EQ(status, 0) << output;
    return output;
}

} // namespace

TEST(ExtensionRequests, ActivationPropertiesAndDeactivation)
{
    // With the second setup field false, nothing is installed at start. So properties reports
    // "found 0" and the machine offers no channel.
    TestMachine machine({ { "16" }, false });
    ASSERT_TRUE(machine.running());
    EXPECT_TRUE(has(request(machine, { "properties", kIdentifier }), "found 0 main=1"));
    EXPECT_TRUE(machine.channelsAvailable().empty());

    // The offered bundle is 2.0.0 build 7. The later "2.0.0(7)" in the properties shows the
    // installed copy is the one just activated.
    std::string app = makeApplication(machine.folder(), "Fresh", "2.0.0", "7");
    std::string activated = request(machine, { "activate", kIdentifier, app });
    EXPECT_TRUE(has(activated, "finished 0 main=1")) << activated;
    EXPECT_FALSE(has(activated, "replace")) << activated; // nothing installed to replace
    EXPECT_EQ(machine.channelsAvailable().size(), 1u);

    std::string found = request(machine, { "properties", kIdentifier });
    EXPECT_TRUE(has(found, "found 1 main=1")) << found;
    EXPECT_TRUE(has(found, "extension " + kIdentifier + " 2.0.0(7) enabled=1")) << found;

    // The watcher must report "ready" before the deactivation is sent, or it could miss the
    // "removed" event that follows.
    auto watcher = machine.start("unit_probe", { "watch" });
    ASSERT_TRUE(watcher->waitForLine("ready")) << watcher->output();
    EXPECT_TRUE(has(request(machine, { "deactivate", kIdentifier }), "finished 0 main=1"));
    EXPECT_TRUE(watcher->waitForLine("removed")) << watcher->output(); // clients see the service go
    EXPECT_TRUE(machine.channelsAvailable().empty());
    EXPECT_TRUE(has(request(machine, { "properties", kIdentifier }), "found 0"));
    // Deactivating when nothing is installed fails with code 4. Activation also fails with code 4
    // when a bundle holds no extension of this identifier.
    EXPECT_TRUE(has(request(machine, { "deactivate", kIdentifier }), "failed 4 main=1"));
}

TEST(ExtensionRequests, InstalledExtensionIsLoadedAgainWhenTheMachineRestarts)
{
    // The folder outlives both machines and is passed as the third setup field. What the first
    // machine installs there is what the second one finds.
    TempFolder installed;
    {
        // The inner scope ends the first machine before the second starts on the same folder.
        TestMachine first({ { "16" }, true, installed.path() });
        ASSERT_TRUE(first.running());
    }
    // The flag is false here, so the 2.0.0(1) reported below can only come from the copy left in
    // the folder.
    TestMachine second({ { "16" }, false, installed.path() });
    ASSERT_TRUE(second.running());
    EXPECT_TRUE(has(request(second, { "properties", kIdentifier }), "2.0.0(1) enabled=1"));
    EXPECT_EQ(second.channelsAvailable().size(), 1u);
}

// An installed copy that does not load (here: no longer signed as a driver
// extension) stays installed but disabled; activating the same version then
// asks to replace it, outside developer mode too, and the new copy runs.
TEST(ExtensionRequests, ADisabledCopyOfTheSameVersionIsReplaced)
{
    TempFolder installed;
    {
        TestMachine first({ { "16" }, true, installed.path() });
        ASSERT_TRUE(first.running());
    }
    // The installed executable lives at folder/identifier.dext/identifier. Stripping its signature
    // makes that copy fail to load at the next start.
    removeSignature(installed.path() + "/" + kIdentifier + ".dext/" + kIdentifier);
    TestMachine second({ { "16" }, false, installed.path() });
    ASSERT_TRUE(second.running());
    EXPECT_TRUE(has(request(second, { "properties", kIdentifier }), "2.0.0(1) enabled=0"));
    EXPECT_TRUE(second.channelsAvailable().empty());

    // VQX_APP_BUNDLE is the built bundle, 2.0.0 build 1, the same version as the disabled copy.
    // "replace" is the requester's answer to the question.
    std::string output = request(second, { "activate", kIdentifier, VQX_APP_BUNDLE, "replace" });
    EXPECT_TRUE(has(output, "replace existing=2.0.0(1) offered=2.0.0(1)")) << output;
    EXPECT_TRUE(has(output, "finished 0 main=1")) << output;
    EXPECT_TRUE(has(request(second, { "properties", kIdentifier }), "2.0.0(1) enabled=1"));
    EXPECT_EQ(second.channelsAvailable().size(), 1u);
}

// One row of the replacement table. answer is passed as the requester's last argument, and outcome
// and installed are substrings looked for in the output.
struct ReplacementCase {
    const char* name;
    bool developerMode;
    const char* shortVersion;
    const char* build;
    bool asked;            // the requester is asked whether to replace
    const char* answer;
    const char* outcome;   // the request's last callback
    const char* installed; // versions installed afterwards
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const ReplacementCase& c, std::ostream* os) { *os << c.name; }

class Replacement : public ::testing::TestWithParam<ReplacementCase> { };

// The build's bundle (2.0.0, build 1) is installed at start; the requester
// is asked about a copy of another version or build, and its answer decides.
// The same version and build is left installed without a question, except
// in developer mode.
TEST_P(Replacement, RequesterIsAskedAndItsAnswerDecides)
{
    const auto& c = GetParam();
    // Developer mode is switched on only by the extra "--developer-mode" machine argument.
    TestMachine machine({ { "16" }, true, {}, c.developerMode ? std::vector<std::string> { "--developer-mode" }
                                                              : std::vector<std::string> {} });
    ASSERT_TRUE(machine.running());
    // The offered bundle is built in the machine's folder with the case's short version and build.
    std::string app = makeApplication(machine.folder(), "Offered", c.shortVersion, c.build);

    // When the requester is not asked, its answer is never used. SameVersionFinishesUnasked passes
    // "cancel" and still finishes with 0.
    std::string output = request(machine, { "activate", kIdentifier, app, c.answer });
    // Comparing has() with c.asked checks both that the question appears when expected and that it
    // is absent otherwise.
    EXPECT_EQ(has(output, std::string("replace existing=2.0.0(1) offered=") + c.shortVersion + "(" + c.build + ") main=1"),
              c.asked)
        << output;
    EXPECT_TRUE(has(output, c.outcome)) << output;
    EXPECT_TRUE(has(request(machine, { "properties", kIdentifier }), std::string(c.installed) + " enabled=1"));
    // Either way a driver runs the unit afterwards.
    EXPECT_EQ(machine.channelsAvailable().size(), 1u);
}

// Any difference in version or build leads to the question. For example, 2.0.1 build 1 keeps the
// build but changes the version, so it is asked; its "cancel" gives "failed 11" and 2.0.0(1) stays
// installed. "replace" installs the offered version.
INSTANTIATE_TEST_SUITE_P(
    Versions, Replacement,
    ::testing::Values(
        ReplacementCase { "SameVersionFinishesUnasked", false, "2.0.0", "1", false, "cancel", "finished 0 main=1", "2.0.0(1)" },
        ReplacementCase { "SameVersionAskedInDeveloperMode", true, "2.0.0", "1", true, "cancel", "failed 11 main=1", "2.0.0(1)" },
        ReplacementCase { "NewerBuildInstalled", false, "2.0.0", "2", true, "replace", "finished 0 main=1", "2.0.0(2)" },
        ReplacementCase { "NewerVersionInstalled", false, "2.1.0", "1", true, "replace", "finished 0 main=1", "2.1.0(1)" },
        ReplacementCase { "OtherVersionSameBuildAsked", false, "2.0.1", "1", true, "cancel", "failed 11 main=1", "2.0.0(1)" },
        ReplacementCase { "OlderVersionRefused", false, "1.9.0", "9", true, "cancel", "failed 11 main=1", "2.0.0(1)" }),
    [](const auto& info) { return std::string(info.param.name); });

// make builds a faulty application inside the given folder. outcome is the failure line expected
// in the requester's output.
struct BadBundleCase {
    const char* name;
    std::function<std::string(const std::string& folder)> make; // returns the application path
    const char* outcome;
};

void PrintTo(const BadBundleCase& c, std::ostream* os) { *os << c.name; }

class BadBundle : public ::testing::TestWithParam<BadBundleCase> { };

TEST_P(BadBundle, ActivationFailsWithTheFrameworkCode)
{
    // Nothing is installed at start. The final properties and channel checks therefore show that a
    // failed activation leaves nothing behind.
    TestMachine machine({ { "16" }, false });
    ASSERT_TRUE(machine.running());
    std::string app = GetParam().make(machine.folder());
    std::string output = request(machine, { "activate", kIdentifier, app });
    EXPECT_TRUE(has(output, GetParam().outcome)) << output;
    EXPECT_TRUE(has(request(machine, { "properties", kIdentifier }), "found 0"));
    EXPECT_TRUE(machine.channelsAvailable().empty());
}

namespace fs = std::filesystem;

// Code 4 is used when the bundle has no extension of this identifier. Code 9 is used when the
// extension is found but fails validation.
INSTANTIATE_TEST_SUITE_P(
    Bundles, BadBundle,
    ::testing::Values(
        BadBundleCase { "NoExtensionsFolder",
                        [](const std::string& f) { fs::create_directories(f + "/Empty.app/Contents"); return f + "/Empty.app"; },
                        "failed 4 main=1" },
        BadBundleCase { "OtherIdentifier",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Other", "2.0.0", "1");
                            // The extension's Info.plist inside the application made above.
                            std::string plist = app + "/Contents/Library/SystemExtensions/" + kIdentifier + ".dext/Info.plist";
                            std::ifstream in(plist);
                            std::string text((std::istreambuf_iterator<char>(in)), {});
                            // Only the first occurrence of the identifier is replaced. The
                            // extension folder keeps its name, but its Info.plist now names
                            // another identifier.
                            text.replace(text.find(kIdentifier), kIdentifier.size(), "com.example.other");
                            std::ofstream(plist) << text;
                            return app;
                        },
                        "failed 4 main=1" },
        BadBundleCase { "NoExecutable",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Hollow", "2.0.0", "1");
                            // The Info.plist stays intact, but the executable it belongs to is
                            // gone.
                            fs::remove(app + "/Contents/Library/SystemExtensions/" + kIdentifier + ".dext/" + kIdentifier);
                            return app;
                        },
                        "failed 9 main=1" },
        BadBundleCase { "ExecutableNotAModule",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Script", "2.0.0", "1");
                            // The ofstream truncates the executable, leaving one shell line. It is
                            // a file, but not a module.
                            std::ofstream(app + "/Contents/Library/SystemExtensions/" + kIdentifier + ".dext/" + kIdentifier)
                                << "#!/bin/sh\n";
                            return app;
                        },
                        "failed 9 main=1" },
        // The DriverKit entitlement: without it a module is no driver extension.
        BadBundleCase { "UnsignedModule",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Unsigned", "2.0.0", "1");
                            // Without any signature, the module carries no DriverKit entitlement.
                            removeSignature(extensionExecutable(app));
                            return app;
                        },
                        "failed 9 main=1" },
        BadBundleCase { "NoDriverKitEntitlement",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "NotDriverKit", "2.0.0", "1");
                            // These are other DriverKit keys, signed validly, but
                            // com.apple.developer.driverkit itself is absent. That alone makes the
                            // module refused.
                            sign(extensionExecutable(app), "<key>com.apple.developer.driverkit.allow-any-userclient-access</key><true/>"
                                                           "<key>com.apple.developer.driverkit.transport.pci</key><array><dict>"
                                                           "<key>IOPCIPrimaryMatch</key><string>0xA0161E5A&amp;0xF0FFFFFF</string>"
                                                           "</dict></array>");
                            return app;
                        },
                        "failed 9 main=1" },
        BadBundleCase { "DriverKitEntitlementNotTrue",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "DriverKitFalse", "2.0.0", "1");
                            // The key is present, but as the string "true" rather than a boolean.
                            // Only the boolean true is accepted.
                            sign(extensionExecutable(app), "<key>com.apple.developer.driverkit</key><string>true</string>");
                            return app;
                        },
                        "failed 9 main=1" },
        // Lists the machine will not parse, and the description says why.
        BadBundleCase { "DeepInfoPlist",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Deep", "2.0.0", "1");
                            // Excess::Depth makes the list nest past the limit. The expected
                            // message names 64 levels.
                            writeInfoPlist(app + "/Contents/Library/SystemExtensions/" + kIdentifier + ".dext/Info.plist",
                                           kIdentifier, Excess::Depth);
                            return app;
                        },
                        "failed 9 main=1 The extension failed validation: the extension's Info.plist is refused: "
                        "nested deeper than 64 levels." },
        BadBundleCase { "WideModuleSignature",
                        [](const std::string& f) {
                            std::string app = makeApplication(f, "Wide", "2.0.0", "1");
                            // The entitlements are built as a binary property list. Excess::Width
                            // pads the dictionary past the 10000-object limit named in the
                            // expected message.
                            testplist::BinaryPlistWriter w;
                            const std::string entitlements = paddedDictionary(
                                w, { { w.string("com.apple.developer.driverkit"), w.boolean(true) } }, Excess::Width);
                            // signWithList embeds the given list as the executable's signature,
                            // whatever its size.
                            signWithList(extensionExecutable(app), entitlements);
                            return app;
                        },
                        "failed 9 main=1 The extension failed validation: the signature of the extension's executable is "
                        "refused: more than 10000 objects." }),
    [](const auto& info) { return std::string(info.param.name); });
