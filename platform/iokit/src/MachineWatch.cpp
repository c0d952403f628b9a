#include "MachineWatch.h"

#include "MachineConnect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace iokit {

namespace {

constexpr int kRefusedRetryMs = 20;
constexpr int kRefusedRetries = 50; // one second after each change of the socket
constexpr int kUnwatchedRetryMs = 1000;
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// Reads the pending events: whether one named the socket, and whether the
// watch has ended (its folder removed or moved).
void readEvents(int watch, const std::string& name, bool* named, bool* ended)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_IGNORED)
                *ended = true;
            if (event->len > 0 && name == event->name)
                *named = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

int waitForMachine(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool watching = false;
    int refusedTriesLeft = kRefusedRetries;
    for (;;) {
        // Watch first, then try: a machine that comes between the two is seen.
        if (!watching && watch >= 0)
            watching = ::inotify_add_watch(watch, folder.c_str(), kWatchedChanges) >= 0;
        const int socket = connectToMachine(path);
        if (socket >= 0) {
            if (watch >= 0)
                ::close(watch);
            return socket;
        }
        const bool refused = errno == ECONNREFUSED;
        // Until the next try: the retry interval after a refusal, else the
        // next change of the socket (or, unwatched, a second).
        const int wait = refused && refusedTriesLeft > 0 ? kRefusedRetryMs : watching ? -1 : kUnwatchedRetryMs;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        bool named = false, ended = false;
        for (;;) {
            int timeout = -1;
            if (wait >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
            }
            pollfd p { watching ? watch : -1, POLLIN, 0 };
            const int ready = ::poll(&p, 1, timeout);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            readEvents(watch, name, &named, &ended);
            if (named || ended)
                break;
        }
        if (ended)
            watching = false;
        if (named)
            refusedTriesLeft = kRefusedRetries;
        else if (refused && refusedTriesLeft > 0)
            --refusedTriesLeft;
    }
}

} // namespace iokit
