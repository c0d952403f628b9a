/*
 * Blocks SIGINT, SIGTERM and SIGHUP so that a single watcher thread takes them with sigwait. It
 * records the first signal, announces it, wakes wait(), and then gives the machine mGrace to
 * destroy this object before it exits the process with status 1. The destructor sets mStopped and
 * sends SIGTERM so that a watcher still in sigwait returns.
 */
#include "StopSignals.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace machine {

StopSignals::StopSignals(std::chrono::milliseconds grace) : mGrace(grace)
{
    sigemptyset(&mSignals);
    sigaddset(&mSignals, SIGINT);
    sigaddset(&mSignals, SIGTERM);
    sigaddset(&mSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
    mWatcher = std::thread([this] { watch(); });
}

StopSignals::~StopSignals()
{
    {
        std::lock_guard lock(mMutex);
        mStopped = true;
    }
    mChanged.notify_all();
    // Still waiting for a signal when the machine ended without one.
    pthread_kill(mWatcher.native_handle(), SIGTERM);
    mWatcher.join();
}

void StopSignals::wait()
{
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mSignal != 0; });
}

void StopSignals::watch()
{
    int received = 0;
    sigwait(&mSignals, &received);
    std::unique_lock lock(mMutex);
    // mStopped already set means the signal was the destructor's own SIGTERM, so nothing is
    // recorded.
    if (mStopped)
        return;
    mSignal = received;
    const char* name = sigabbrev_np(received);
    std::printf("vqx-machine: ending on SIG%s\n", name ? name : "?");
    std::fflush(stdout);
    mChanged.notify_all();
    // wait_for returns true only if the destructor set mStopped within the grace time.
    if (mChanged.wait_for(lock, mGrace, [&] { return mStopped; }))
        return;
    // Straight to the file: another thread may hold standard output's lock.
    const std::string late = "vqx-machine: not stopped after " + std::to_string(mGrace.count())
        + " ms; leaving without waiting\n";
    (void)::write(STDOUT_FILENO, late.data(), late.size());
    ::_exit(1);
}

} // namespace machine
