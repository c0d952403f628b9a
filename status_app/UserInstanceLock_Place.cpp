// Where the application's lock goes: beside the window settings, else in a
// folder of the user's own.
#include "UserInstanceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kLockFileName = "VQX Status.lock";

// Why `folder` is not `user`'s own; empty when it is.
juce::String whyNotOwnFolder(const juce::File& folder, uid_t user)
{
    const juce::String path = folder.getFullPathName();
    struct stat info {};
    // lstat, not stat, looks at a symbolic link itself rather than its target, which is what lets
    // the next check refuse one.
    if (::lstat(path.toRawUTF8(), &info) != 0)
        return path + ": " + juce::String::fromUTF8(std::strerror(errno));
    if (S_ISLNK(info.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(info.st_mode))
        return path + " is not a folder";
    if (info.st_uid != user)
        return path + " belongs to another user (uid " + juce::String(static_cast<juce::int64>(info.st_uid)) + ")";
    // Only group and other write bits refuse the folder, so read or search access by others is
    // allowed: mode 0755 passes and 0775 fails.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " can be written by other users";
    return {};
}

void sayNoLock(const juce::String& why)
{
    std::fprintf(stderr, "VQX Status runs without its one-instance-per-user lock: %s.\n", why.toRawUTF8());
}

} // namespace

UserInstanceLock::FolderChoice UserInstanceLock::fallbackFolder(const char* runtimeFolder,
                                                                const juce::File& temporaryFolder, uid_t user)
{
    const juce::String runtimePath = runtimeFolder != nullptr ? juce::String::fromUTF8(runtimeFolder) : juce::String();
    // The runtime folder is used only when its path is absolute and it passes the same ownership
    // checks; an unset, empty or relative value falls through to the temporary folder.
    if (runtimePath.startsWithChar('/') && whyNotOwnFolder(juce::File(runtimePath), user).isEmpty())
        return { juce::File(runtimePath), {} };

    // The child name ends in the numeric uid, so for uid 1000 it ends in -1000.
    const juce::File own = temporaryFolder.getChildFile("vqx-status-" + juce::String(static_cast<juce::int64>(user)));
    // Made for this user alone; one that is there already is checked as it is.
    (void)::mkdir(own.getFullPathName().toRawUTF8(), 0700);
    // A failed mkdir is not looked at. A folder that is still missing is reported through lstat's
    // error, and one made earlier by someone else is refused by its owner or mode.
    const juce::String refusal = whyNotOwnFolder(own, user);
    return refusal.isEmpty() ? FolderChoice { own, {} } : FolderChoice { {}, refusal };
}

std::unique_ptr<UserInstanceLock> UserInstanceLock::forApplication(const juce::File& settingsFolder)
{
    return forApplication(settingsFolder, std::getenv("XDG_RUNTIME_DIR"), juce::File("/tmp"), ::geteuid());
}

std::unique_ptr<UserInstanceLock> UserInstanceLock::forApplication(const juce::File& settingsFolder,
                                                                   const char* runtimeFolder,
                                                                   const juce::File& temporaryFolder, uid_t user)
{
    // The settings-folder lock is tried first. Held and HeldByAnother both end the search here, so
    // only an Unavailable lock leads to the fallback folder.
    auto lock = std::make_unique<UserInstanceLock>(settingsFolder.getChildFile(kLockFileName));
    if (lock->state() != State::Unavailable)
        return lock;

    const FolderChoice fallback = fallbackFolder(runtimeFolder, temporaryFolder, user);
    if (fallback.refusal.isNotEmpty()) {
        sayNoLock(fallback.refusal);
        // The Unavailable lock is still returned, never null, so callers can always ask for its
        // state.
        return lock;
    }
    const juce::File lockFile = fallback.folder.getChildFile(kLockFileName);
    lock = std::make_unique<UserInstanceLock>(lockFile);
    if (lock->state() == State::Unavailable)
        sayNoLock(lockFile.getFullPathName() + " cannot be made or locked");
    return lock;
}
