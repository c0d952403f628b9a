#include "ClockWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace sim {

uint64_t monotonicNanoseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

ClockWake::ClockWake() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mFd < 0)
        throw std::runtime_error("clock: no eventfd");
}

ClockWake::~ClockWake()
{
    ::close(mFd);
}

void ClockWake::sleepUntil(uint64_t deadlineNs)
{
    pollfd fd { mFd, POLLIN, 0 };
    timespec timeout {};
    const timespec* limit = nullptr;
    if (deadlineNs != kForever) {
        uint64_t now = monotonicNanoseconds();
        uint64_t left = deadlineNs > now ? deadlineNs - now : 0;
        timeout.tv_sec = time_t(left / 1'000'000'000ull);
        timeout.tv_nsec = long(left % 1'000'000'000ull);
        limit = &timeout;
    }
    if (ppoll(&fd, 1, limit, nullptr) > 0 && (fd.revents & POLLIN)) {
        uint64_t count;
        (void)!::read(mFd, &count, sizeof count); // drained; non-blocking
    }
}

void ClockWake::wake()
{
    const uint64_t one = 1;
    (void)!::write(mFd, &one, sizeof one);
}

} // namespace sim
