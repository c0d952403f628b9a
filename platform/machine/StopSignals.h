// How the machine ends when told: SIGINT, SIGTERM or SIGHUP, taken by a
// thread of their own (every other thread blocks them). It says so, and the
// machine stops in order; when that has not finished within the grace time
// (a thread held in a file that does not open, say), the process leaves at
// once. That loses nothing installed: an install or a removal is one rename.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace machine {

class StopSignals {
public:
    // Blocks the signals in this thread and in those it starts later: make
    // it before any other thread.
    explicit StopSignals(std::chrono::milliseconds grace = std::chrono::seconds(1));
    // The machine has stopped: the grace time no longer runs.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Returns once one of the signals has come.
    void wait();

private:
    void watch();

    const std::chrono::milliseconds mGrace;
    sigset_t mSignals {};
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mSignal = 0;
    bool mStopped = false;
    std::thread mWatcher;
};

} // namespace machine
