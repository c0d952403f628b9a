// One running VQX Status per user: an advisory lock on a file in the user's
// own application-data folder, held for the life of the program. Instances of
// other users, or with another home folder, do not see it. Where that folder
// cannot hold the lock, the lock goes to a folder of the user's own outside
// it (the runtime folder, or one under /tmp), which every home folder of the
// user shares.
#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <memory>

class UserInstanceLock {
public:
    enum class State {
        Held,             // this process is the user's instance
        HeldByAnother,    // another process of this user holds it
        Unavailable,      // the lock file could not be made: nothing to hold
    };

    explicit UserInstanceLock(const juce::File& lockFile);
    ~UserInstanceLock();
    UserInstanceLock(const UserInstanceLock&) = delete;
    UserInstanceLock& operator=(const UserInstanceLock&) = delete;

    State state() const { return mState; }

    // The application's lock: in its settings folder, or, where that cannot
    // hold it, in the folder `fallbackFolder` picks for this user. Says on
    // standard error when there is none to hold.
    static std::unique_ptr<UserInstanceLock> forApplication(const juce::File& settingsFolder);
    // The same, with the fallback folder picked as `fallbackFolder` does from these.
    static std::unique_ptr<UserInstanceLock> forApplication(const juce::File& settingsFolder, const char* runtimeFolder,
                                                            const juce::File& temporaryFolder, uid_t user);

    // A folder for the lock outside the settings folder: the runtime folder
    // `runtimeFolder` names (XDG_RUNTIME_DIR) when it is `user`'s own, else
    // "vqx-status-<uid>" in `temporaryFolder`, made when missing. A folder is
    // the user's own when it is a real folder (no symbolic link) owned by
    // the user that no one else may write in. `refusal` says why there is none.
    struct FolderChoice {
        juce::File folder;
        juce::String refusal;
    };
    static FolderChoice fallbackFolder(const char* runtimeFolder, const juce::File& temporaryFolder, uid_t user);

private:
    int mDescriptor = -1;
    State mState = State::Unavailable;
};
