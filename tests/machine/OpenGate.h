// Holds one process's opens of one file until the test releases them, so a
// test can keep the machine in the middle of reading a client's program
// (its signature) for as long as it needs. Built on fanotify permission
// events, which need CAP_SYS_ADMIN; other processes' opens of the file go
// through at once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace machinetest {

class OpenGate {
public:
    OpenGate(const std::string& path, pid_t holder);
    ~OpenGate(); // releases what it holds
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Empty when the gate works; else why not (e.g. no CAP_SYS_ADMIN).
    const std::string& unusable() const { return mUnusable; }
    // Whether an open by the holder waits at the gate.
    bool holding() const { return mHolding.load(); }
    // Lets the held opens, and all later ones, through.
    void release();

private:
    void watch();
    void allow(int fd);

    const pid_t mHolder;
    std::string mUnusable;
    int mFanotify = -1;
    int mStop = -1;
    std::thread mWatcher;
    std::mutex mMutex;
    std::vector<int> mHeld;
    bool mReleased = false;
    std::atomic<bool> mHolding { false };
};

} // namespace machinetest
