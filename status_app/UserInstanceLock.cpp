/*
 * Takes a non-blocking fcntl write lock over the whole lock file and keeps the descriptor open
 * only while the lock is held, because closing it releases the lock.
 */
#include "UserInstanceLock.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

UserInstanceLock::UserInstanceLock(const juce::File& lockFile)
{
    if (!lockFile.getParentDirectory().createDirectory())
        return;
    mDescriptor = ::open(lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mDescriptor < 0)
        return;
    // l_start and l_len stay zero, which covers the whole file, however long it grows.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(mDescriptor, F_SETLK, &whole) == 0) {
        mState = State::Held;
        return;
    }
    mState = (errno == EACCES || errno == EAGAIN) ? State::HeldByAnother : State::Unavailable;
    ::close(mDescriptor);
    mDescriptor = -1;
}

UserInstanceLock::~UserInstanceLock()
{
    // Closing the file lets the lock go.
    if (mDescriptor >= 0)
        ::close(mDescriptor);
}
