// A stand-in for the machine in the client library's own tests: it listens
// on a socket and serves one client process with fixed answers, leaves the
// requests of a chosen type unanswered, and ends when told to, as a machine
// that exits. What it serves: `services` for every lookup and to every
// arrival notification; connections numbered from 1, whose methods answer
// one scalar, the connection's number; every system-extension request is
// accepted and never answered. Other requests answer kIOReturnUnsupported.
#pragma once

#include "Messages.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iokittest {

// A socket path in a folder of the scenario's own, which the library is
// pointed at; the folder goes with the object.
struct PrivateSocket {
    PrivateSocket();
    ~PrivateSocket();
    std::string folder;
    std::string path;
};

class FakeMachine {
public:
    FakeMachine(std::string socketPath, std::vector<uint64_t> services);
    ~FakeMachine();

    // Requests of this type are left unanswered from now on.
    void hold(machine::proto::MsgType type);
    // Waits until `count` requests of the type have come; false after ten seconds.
    bool waitForRequests(machine::proto::MsgType type, size_t count);
    // Ends as a machine that exits: the client's connection closes and the
    // socket goes.
    void end();

private:
    void serve();
    void answer(const machine::proto::Message& request);

    std::string mPath;
    std::vector<uint64_t> mServices;
    int mListener = -1;
    int mClient = -1;
    int mWake[2] = { -1, -1 };
    uint64_t mNextConnection = 1;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<machine::proto::MsgType> mSeen;
    std::vector<machine::proto::MsgType> mHeld;
    std::thread mThread;
};

} // namespace iokittest
