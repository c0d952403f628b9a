// Where the one-instance lock goes when the settings folder cannot hold it:
// the user's runtime folder when it is theirs alone, else a folder of the
// user's own in the temporary folder; none when that one is not theirs.
#include "LoaderTestSupport.h"
#include "MachineHarness.h"
#include "UserInstanceLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

class InstanceLockPlaceTest : public ::testing::Test {
protected:
    juce::File folder(const char* name) const { return juce::File(scratch.path()).getChildFile(name); }
    static void makeFolder(const juce::File& f, mode_t mode)
    {
        ASSERT_EQ(::mkdir(f.getFullPathName().toRawUTF8(), mode), 0);
        ASSERT_EQ(::chmod(f.getFullPathName().toRawUTF8(), mode), 0);
    }
    static mode_t modeOf(const juce::File& f)
    {
        struct stat info {};
        return ::lstat(f.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_mode : 0;
    }

    machinetest::TempFolder scratch;
    const uid_t user = ::geteuid();
};

TEST_F(InstanceLockPlaceTest, TheRuntimeFolderWhenItIsTheUsersAloneElseOneOfTheirOwnInTheTemporaryFolder)
{
    const juce::File tmp = folder("tmp");
    makeFolder(tmp, 01777);
    const juce::File ownInTmp = tmp.getChildFile("vqx-status-" + juce::String(static_cast<juce::int64>(user)));

    struct Case {
        const char* name;
        std::function<std::string(const juce::File& runtime)> runtimeSetting; // XDG_RUNTIME_DIR as set, "" unset
        bool runtimeChosen;
    };
    const Case cases[] = {
        { "the user's own runtime folder",
          [](const juce::File& runtime) {
              makeFolder(runtime, 0700);
              return runtime.getFullPathName().toStdString();
          },
          true },
        { "no runtime folder", [](const juce::File&) { return std::string(); }, false },
        { "a relative path", [](const juce::File&) { return std::string("run"); }, false },
        { "one others may write in",
          [](const juce::File& runtime) {
              makeFolder(runtime, 0770);
              return runtime.getFullPathName().toStdString();
          },
          false },
        { "a symbolic link to a folder of the user's own",
          [&](const juce::File& runtime) {
              const juce::File target = runtime.getSiblingFile(runtime.getFileName() + "-target");
              makeFolder(target, 0700);
              EXPECT_EQ(::symlink(target.getFullPathName().toRawUTF8(), runtime.getFullPathName().toRawUTF8()), 0);
              return runtime.getFullPathName().toStdString();
          },
          false },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::File runtime = folder(("run" + std::to_string(n++)).c_str());
        const std::string setting = c.runtimeSetting(runtime);
        const auto choice = UserInstanceLock::fallbackFolder(setting.empty() ? nullptr : setting.c_str(), tmp, user);
        EXPECT_TRUE(choice.refusal.isEmpty()) << choice.refusal;
        EXPECT_EQ(choice.folder, c.runtimeChosen ? runtime : ownInTmp);
        // Made for the user alone; the next start takes the same.
        if (!c.runtimeChosen)
            EXPECT_EQ(modeOf(ownInTmp), S_IFDIR | 0700u);
    }
}

// A folder of that name in the temporary folder that is not the user's own
// is refused: there is no lock then, and the refusal says why.
TEST_F(InstanceLockPlaceTest, AFolderInTheTemporaryFolderThatIsNotTheUsersOwnIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(const juce::File& place)> make;
        uid_t user;
        const char* why;
    };
    const Case cases[] = {
        { "another user's", [](const juce::File& place) { makeFolder(place, 0700); }, user + 1, "belongs to another user" },
        { "a plain file", [](const juce::File& place) { ASSERT_TRUE(place.replaceWithText("x")); }, user, "is not a folder" },
        { "a symbolic link",
          [](const juce::File& place) {
              const juce::File target = place.getSiblingFile("elsewhere");
              makeFolder(target, 0700);
              ASSERT_EQ(::symlink(target.getFullPathName().toRawUTF8(), place.getFullPathName().toRawUTF8()), 0);
          },
          user, "is a symbolic link" },
        { "one others may write in", [](const juce::File& place) { makeFolder(place, 0777); }, user,
          "can be written by other users" },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::File tmp = folder(("tmp" + std::to_string(n++)).c_str());
        makeFolder(tmp, 01777);
        c.make(tmp.getChildFile("vqx-status-" + juce::String(static_cast<juce::int64>(c.user))));
        const auto choice = UserInstanceLock::fallbackFolder(nullptr, tmp, c.user);
        EXPECT_EQ(choice.folder, juce::File());
        EXPECT_TRUE(choice.refusal.contains(c.why)) << choice.refusal;
    }
}

// The application's lock where the settings folder cannot hold it: in the
// fallback folder, silently; where that folder is refused or cannot hold it
// either, there is none, and the application says on standard error that it
// runs without it, and why.
TEST_F(InstanceLockPlaceTest, WithoutALockTheApplicationSaysSoAndWhy)
{
    const juce::File settings = folder("settings");
    ASSERT_TRUE(settings.replaceWithText("a plain file where the settings folder goes"));
    struct Case {
        const char* name;
        std::function<void(const juce::File& own)> make; // the user's folder in the temporary folder
        uid_t user;
        const char* why; // nullptr: locked, nothing said
    };
    const Case cases[] = {
        { "a fallback folder of the user's own", [](const juce::File&) {}, user, nullptr },
        { "another user's", [](const juce::File& own) { makeFolder(own, 0700); }, user + 1, "belongs to another user" },
        { "a plain file", [](const juce::File& own) { ASSERT_TRUE(own.replaceWithText("x")); }, user,
          "is not a folder" },
        { "no lock file can be made there",
          [](const juce::File& own) {
              makeFolder(own, 0700);
              ASSERT_TRUE(own.getChildFile("VQX Status.lock").createDirectory());
          },
          user, "VQX Status.lock cannot be made or locked" },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const juce::File tmp = folder(("tmp" + std::to_string(n++)).c_str());
        makeFolder(tmp, 01777);
        const juce::File own = tmp.getChildFile("vqx-status-" + juce::String(static_cast<juce::int64>(c.user)));
        c.make(own);

        loadertest::StreamCapture standardError;
        const auto lock = UserInstanceLock::forApplication(settings, nullptr, tmp, c.user);
        const std::string said = standardError.text();
        EXPECT_EQ(lock->state(), c.why ? UserInstanceLock::State::Unavailable : UserInstanceLock::State::Held);
        if (c.why == nullptr) {
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(said.rfind("VQX Status runs without its one-instance-per-user lock: ", 0), 0u) << said;
        EXPECT_NE(said.find(own.getFullPathName().toStdString()), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
    }
}

} // namespace
