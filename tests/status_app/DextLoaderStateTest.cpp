// DextLoader's view of the extension: the copy in the application bundle
// (ConfirmDextPresence on fake bundle folders), what a properties reply
// records, and the buffer rules of the text queries.
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

using namespace loadertest;

namespace {

// The identifier the loader looks for; the cases below give other identifiers to mark copies that
// must not count as the extension.
const char* kId = DextLoader::kDextIdentifier;

// Turns the loader's CFString fields into comparable text: a null pointer reads "(nil)", and a
// string that does not fit the 256-byte buffer with its NUL, or cannot be converted, reads
// "(unconvertible)".
std::string text(CFStringRef s)
{
    if (!s)
        return "(nil)";
    char buffer[256];
    return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "(unconvertible)";
}

// Requests the loader submits go to the recording system passed through submitter(), and tests
// answer them by calling the delegate of system.last(). The members are constructed before SetUp,
// so the fake bundle exists when the loader is made.
class DextLoaderState : public ::testing::Test {
protected:
    void SetUp() override { loader = std::make_unique<DextLoader>(system.submitter()); }

    FakeApplication app;
    RecordingSystem system;
    std::unique_ptr<DextLoader> loader;
};

} // namespace

// One loader serves every case. A case that finds nothing after "the extension" therefore also
// proves that ConfirmDextPresence clears the versions it kept from the call before, back to
// "(nil)".
TEST_F(DextLoaderState, PresenceInTheApplicationBundle)
{
    struct Entry {
        std::string name;
        std::string identifier; // empty: a plain file
        std::string shortVersion, build;
    };
    struct Case {
        const char* name;
        // std::nullopt means the extensions folder is never made, while an empty vector makes the
        // folder but leaves it empty. The two cases separate a missing folder from an empty one.
        std::optional<std::vector<Entry>> folder; // nothing: no folder at all
        bool found;
        std::string shortVersion, build;
    } cases[] = {
        { "no folder", std::nullopt, false, "(nil)", "(nil)" },
        { "empty folder", std::vector<Entry> {}, false, "(nil)", "(nil)" },
        { "the extension", std::vector<Entry> { { "x.dext", kId, "2.0.64", "10" } }, true, "2.0.64", "10" },
        { "a foreign one", std::vector<Entry> { { "x.dext", "com.other.dext", "9.9", "9" } }, false, "(nil)", "(nil)" },
        { "a plain file", std::vector<Entry> { { "notes.txt", "", "", "" } }, false, "(nil)", "(nil)" },
        { "several, the extension in the middle",
          std::vector<Entry> { { "a.dext", "com.other.a", "1.0", "1" },
                               { "b.txt", "", "", "" },
                               { "m.dext", kId, "2.0.64", "10" },
                               { "z.dext", "com.other.z", "3.0", "3" } },
          true, "2.0.64", "10" },
        { "two with the identifier: the last by name",
          std::vector<Entry> { { "a.dext", kId, "2.0.1", "1" }, { "b.dext", kId, "2.0.2", "2" } },
          true, "2.0.2", "2" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApplication bundle;
        if (c.folder) {
            // Needed for the empty-folder case, where no entry is added and nothing else would
            // create the folder.
            std::filesystem::create_directories(bundle.extensionsFolder());
            for (const auto& e : *c.folder)
                e.identifier.empty() ? bundle.addFile(e.name)
                                     : bundle.addExtension(e.name, e.identifier, e.shortVersion, e.build);
        }
        // Captures only what this one presence check logs, so earlier cases cannot add lines.
        StreamCapture log;
        EXPECT_EQ(loader->ConfirmDextPresence(), c.found);
        EXPECT_EQ(text(loader->internalDextBundleShortVersion), c.shortVersion);
        EXPECT_EQ(text(loader->internalDextBundleVersion), c.build);
        auto lines = logMessages(log.text());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.found ? "DextFound: 1\n" : "DextFound: 0\n");
        // Each entry logs File, BundleID, BundleID-ver and BundleID-build, and the check then adds
        // one DextFound line. For example, the four-entry case expects 1 + 4 * 4 = 17 lines, and
        // "no folder" expects 1.
        EXPECT_EQ(lines.size(), 1 + 4 * (c.folder ? c.folder->size() : 0)) << "four lines for every entry";
    }
}

TEST_F(DextLoaderState, PresenceLogsEveryEntry)
{
    app.addExtension("x.dext", "com.other.dext", "9.9", "9");
    app.addFile("notes.txt");
    StreamCapture log;
    EXPECT_FALSE(loader->ConfirmDextPresence());
    std::string folder = "file://" + app.extensionsFolder();
    // The loader logs file URLs, where the space in the bundle name is percent-encoded; 14 is the
    // length of "VQX Status.app".
    folder.replace(folder.find("VQX Status.app"), 14, "VQX%20Status.app");
    // notes.txt comes before x.dext although it was added after it, so the entries are logged in
    // name order. A plain file logs "(null)" for all three bundle fields, and a bundle folder's
    // URL ends in a slash.
    EXPECT_EQ(logMessages(log.text()), (std::vector<std::string> {
                                           "File: " + folder + "/notes.txt\n",
                                           "BundleID: (null)\n",
                                           "BundleID-ver: (null)\n",
                                           "BundleID-build: (null)\n",
                                           "File: " + folder + "/x.dext/\n",
                                           "BundleID: com.other.dext\n",
                                           "BundleID-ver: 9.9\n",
                                           "BundleID-build: 9\n",
                                           "DextFound: 0\n",
                                       }));
}

// Once the copy is removed, the check must reset both fields to null rather than keep the versions
// it found before.
TEST_F(DextLoaderState, PresenceForgetsACopyThatIsGone)
{
    app.addExtension("x.dext", kId, "2.0.64", "10");
    ASSERT_TRUE(loader->ConfirmDextPresence());
    std::filesystem::remove_all(app.extensionsFolder());
    EXPECT_FALSE(loader->ConfirmDextPresence());
    EXPECT_EQ(loader->internalDextBundleShortVersion, nullptr);
    EXPECT_EQ(loader->internalDextBundleVersion, nullptr);
}

// versionMatches is 0 when the copies are the same, 1 when the bundle copy is newer, and 2 when
// the installed copy is newer. Builds decide only when the version strings are equal and can only
// raise the result. For example, build 11 against 10 gives 1, build 9 against 10 gives 0, and
// 2.0.63 with build 50 against 2.0.64 with build 10 gives 2 with no log line.
TEST_F(DextLoaderState, PropertiesReplies)
{
    using vqxmachine::ExtensionProperties;
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, std::string>> bundleCopy;
        std::vector<ExtensionProperties> reply;
        int32_t versionMatches;
        bool enabled;
        std::string shortVersion, build;
        std::string log; // the comparison's log line, empty: none
    } cases[] = {
        { "same", std::pair { "2.0.64", "10" }, { installed("2.0.64", "10") }, 0, true, "2.0.64", "10",
          "detected installed 2.0.64 (10) same as internal 2.0.64(10), .\n" },
        { "bundle copy newer", std::pair { "2.0.65", "1" }, { installed("2.0.64", "10") }, 1, true, "2.0.64", "10",
          "2.0.64 is smaller than 2.0.65\n" },
        { "installed copy newer", std::pair { "2.0.63", "50" }, { installed("2.0.64", "10") }, 2, true, "2.0.64",
          "10", "" },
        { "same version, bundle build higher", std::pair { "2.0.64", "11" }, { installed("2.0.64", "10") }, 1, true,
          "2.0.64", "10", "new build number 11 higher than previous build number (10), but version strings are the same.\n" },
        { "same version, installed build higher", std::pair { "2.0.64", "9" }, { installed("2.0.64", "10") }, 0, true,
          "2.0.64", "10", "detected installed 2.0.64 (10) same as internal 2.0.64(9), .\n" },
        { "disabled", std::pair { "2.0.64", "10" }, { installed("2.0.64", "10", false) }, 0, false, "2.0.64", "10",
          "detected installed 2.0.64 (10) same as internal 2.0.64(10), .\n" },
        { "two entries: the first counts", std::pair { "2.0.64", "10" },
          { installed("2.0.60", "1", false), installed("2.0.64", "10", true) }, 1, false, "2.0.60", "1",
          "2.0.60 is smaller than 2.0.64\n" },
        { "no bundle copy known", std::nullopt, { installed("2.0.64", "10") }, 0, true, "2.0.64", "10",
          "detected installed 2.0.64 (10) same as internal (null)((null)), .\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApplication bundle;
        if (c.bundleCopy)
            bundle.addExtension("x.dext", kId, c.bundleCopy->first, c.bundleCopy->second);
        // A fresh loader for each case, so no fields or reply carry over from the case before.
        loader = std::make_unique<DextLoader>(system.submitter());
        loader->ConfirmDextPresence();
        StreamCapture log;
        // The latest recorded request is the loader's properties request. Only the reply's first
        // entry is used, as the "two entries" case shows.
        system.last().requestFoundProperties(c.reply);
        // True once any reply has arrived, whatever it held.
        EXPECT_TRUE(loader->queryRxdProperties());
        EXPECT_EQ(loader->DoesVersionMatch(), c.versionMatches);
        EXPECT_EQ(loader->IsDextEnabled(), c.enabled);
        EXPECT_EQ(text(loader->driverExtensionBundleShortVersion), c.shortVersion);
        EXPECT_EQ(text(loader->driverExtensionBundleVersion), c.build);
        char status[DextLoader::kStatusTextSize];
        loader->GetStatus(status, sizeof status);
        EXPECT_STREQ(status, "") << "a reply with entries leaves the status text";
        auto lines = logMessages(log.text());
        ASSERT_FALSE(lines.empty());
        // The first log line always gives the enabled flag and the installed version and build,
        // even when no comparison line follows.
        EXPECT_EQ(lines[0], " dext enabled: " + std::string(c.enabled ? "1" : "0") + " (" + c.shortVersion
                      + ", build: " + c.build + ")\n");
        EXPECT_EQ(lines.size() > 1 ? lines[1] : "", c.log);
    }
}

// An empty reply sets the "none registered" text and clears the installed version, build and
// enabled flag. It keeps the earlier comparison result, 0 here, and still counts as a reply.
TEST_F(DextLoaderState, EmptyPropertiesReplyForgetsTheInstalledCopy)
{
    app.addExtension("x.dext", kId, "2.0.64", "10");
    loader->ConfirmDextPresence();
    system.last().requestFoundProperties({ installed("2.0.64", "10") });
    ASSERT_EQ(loader->DoesVersionMatch(), 0);

    StreamCapture log;
    system.last().requestFoundProperties({});
    EXPECT_EQ(logMessages(log.text()), std::vector<std::string> { "no dext found listed in the system\n" });
    char buffer[DextLoader::kStatusTextSize];
    ASSERT_TRUE(loader->GetStatus(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "No VQX Driver registered on the system.");
    EXPECT_FALSE(loader->IsDextEnabled());
    EXPECT_FALSE(loader->GetDextVersion(buffer, sizeof buffer));
    EXPECT_FALSE(loader->GetDextBuild(buffer, sizeof buffer));
    EXPECT_EQ(loader->DoesVersionMatch(), 0) << "an empty reply leaves the comparison";
    EXPECT_TRUE(loader->queryRxdProperties());
}

// A failed request records no reply, so the comparison stays at -1, and it sets the status text
// checked below.
TEST_F(DextLoaderState, FailedPropertiesRequestIsNoReply)
{
    system.last().requestDidFailWithError(1, "no machine");
    EXPECT_FALSE(loader->queryRxdProperties());
    EXPECT_EQ(loader->DoesVersionMatch(), -1);
    char buffer[DextLoader::kStatusTextSize];
    loader->GetStatus(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Unregistration failed, unknown error.");
}

// A query succeeds only if the whole text and its NUL fit into the given length. "2.0.6" is 5
// characters and needs 6, and "1234567" is 7 characters and needs 8. On failure the query writes
// nothing usable.
TEST_F(DextLoaderState, VersionQueriesFitTheTextAndItsNulOrAnswerFalse)
{
    char buffer[16];
    EXPECT_FALSE(loader->GetDextVersion(buffer, sizeof buffer)) << "nothing installed known";
    EXPECT_FALSE(loader->GetDextBuild(buffer, sizeof buffer));

    system.last().requestFoundProperties({ installed("2.0.6", "1234567") });
    struct Case {
        bool build;
        int length;
        bool fits;
    } cases[] = {
        { false, 5, false }, { false, 6, true }, { false, 1, false },
        { true, 7, false },  { true, 8, true },  { true, 16, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.build ? "build, length " : "version, length ") + std::to_string(c.length));
        // The 'x' fill shows any byte written at or beyond the given length, whether the query
        // succeeds or fails.
        std::memset(buffer, 'x', sizeof buffer);
        bool ok = c.build ? loader->GetDextBuild(buffer, c.length) : loader->GetDextVersion(buffer, c.length);
        EXPECT_EQ(ok, c.fits);
        if (ok) {
            EXPECT_STREQ(buffer, c.build ? "1234567" : "2.0.6");
        }
        for (size_t i = static_cast<size_t>(c.length); i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'x') << "written past the length at " << i;
    }
    // A zero length, a negative length and a null buffer are each refused without touching the
    // buffer.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(loader->GetDextVersion(buffer, 0));
    EXPECT_FALSE(loader->GetDextVersion(buffer, -4));
    EXPECT_FALSE(loader->GetDextVersion(nullptr, 16));
    EXPECT_EQ(buffer[0], 'x');

    // Version and build texts with bytes outside ASCII make both queries answer false.
    system.last().requestFoundProperties({ installed("2.0.6\xCE\xB2", "b\xC3\xA9ta") });
    EXPECT_FALSE(loader->GetDextVersion(buffer, sizeof buffer)) << "not ASCII";
    EXPECT_FALSE(loader->GetDextBuild(buffer, sizeof buffer));
}

// Unlike the version queries, GetStatus cuts the text to fit and still returns true. It copies at
// most length - 1 characters and a NUL, so a length of 20 gives the first 19 characters, a length
// of 1 gives "", and full.size() loses the last character.
TEST_F(DextLoaderState, StatusQueryCutsTheTextToTheBuffer)
{
    loader->RegisterDextWithSystem();
    const std::string full = "Registering the VQX Driver, you may need to authorize the loading of the driver in "
                             "System Preferences Privacy & Security.";
    char buffer[DextLoader::kStatusTextSize];
    struct Case {
        int length;
        std::string expected;
    } cases[] = {
        { 1, "" },
        { 20, full.substr(0, 19) },
        { static_cast<int>(full.size()), full.substr(0, full.size() - 1) },
        { static_cast<int>(full.size()) + 1, full },
        { DextLoader::kStatusTextSize, full },
    };
    for (const auto& c : cases) {
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_TRUE(loader->GetStatus(buffer, c.length)) << c.length;
        EXPECT_EQ(std::string(buffer), c.expected) << c.length;
        // Checks the byte just past the length, and only when that byte is still inside the array.
        if (c.length < DextLoader::kStatusTextSize) {
            EXPECT_EQ(buffer[c.length], 'x') << "written past the length " << c.length;
        }
    }
    // The same refusals as the version queries: zero, a negative length or a null buffer return
    // false and leave the buffer unwritten.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(loader->GetStatus(buffer, 0));
    EXPECT_FALSE(loader->GetStatus(buffer, -1));
    EXPECT_FALSE(loader->GetStatus(nullptr, 10));
    EXPECT_EQ(buffer[0], 'x');
}
