/*
 * Stalls one process's opens of one file. A fanotify group marks the path for open-permission
 * events and feeds a watcher thread. That thread keeps each open by the holder pending by saving
 * its event descriptor, and lets every other open through at once. release answers the saved opens
 * and makes the watcher pass all later holder opens too. The destructor releases, then wakes the
 * watcher through the eventfd and joins it.
 */
#include "OpenGate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace machinetest {

OpenGate::OpenGate(const std::string& path, pid_t holder) : mHolder(holder)
{
    mFanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    // FAN_OPEN_PERM needs a content-class group; once marked, each open of the file blocks until a
    // response is written for its event. On failure no thread starts and errno names the failing
    // call.
    if (mFanotify < 0 || ::fanotify_mark(mFanotify, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
        mUnusable = std::string("fanotify permission events are not available here: ") + std::strerror(errno);
        return;
    }
    mStop = ::eventfd(0, EFD_CLOEXEC);
    mWatcher = std::thread([this] { watch(); });
}

OpenGate::~OpenGate()
{
    release();
    if (mWatcher.joinable()) {
        const uint64_t one = 1;
        (void)::write(mStop, &one, sizeof one);
        mWatcher.join();
    }
    if (mStop >= 0)
        ::close(mStop);
    if (mFanotify >= 0)
        ::close(mFanotify);
}

void OpenGate::allow(int fd)
{
    // Each event carries an open descriptor that the listener must both answer and close.
    const fanotify_response response { fd, FAN_ALLOW };
    (void)::write(mFanotify, &response, sizeof response);
    ::close(fd);
}

void OpenGate::release()
{
    std::lock_guard lock(mMutex);
    mReleased = true;
    for (int fd : mHeld)
        allow(fd);
    mHeld.clear();
}

void OpenGate::watch()
{
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        pollfd fds[2] = { { mFanotify, POLLIN, 0 }, { mStop, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        const ssize_t length = ::read(mFanotify, buffer, sizeof buffer);
        if (length <= 0)
            continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0)
                continue;
            std::lock_guard lock(mMutex);
            // Checked under the mutex, so an event either joins mHeld before release, which then
            // answers it, or sees mReleased and goes through at once.
            if (event->pid == mHolder && !mReleased) {
                mHeld.push_back(event->fd);
                mHolding = true;
            } else {
                allow(event->fd);
            }
        }
    }
}

} // namespace machinetest
