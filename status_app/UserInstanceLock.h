// One running VQX Status per user: an advisory lock on a file in the user's
// own application-data folder, held for the life of the program. Instances of
// other users, or with another home folder, do not see it.
#pragma once

#include <juce_core/juce_core.h>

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

    // Where the application keeps its lock: beside its window settings.
    static juce::File applicationLockFile();

private:
    int mDescriptor = -1;
    State mState = State::Unavailable;
};
