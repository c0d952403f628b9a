// The process's one connection to the machine. Requests are sent from any
// thread and wait for their reply; a reader thread takes every packet off
// the socket, hands replies to their waiting callers and events to the
// notification and system-extension code. The link is opened on first use;
// once it is lost (the machine went away), every call fails with
// kIOReturnNotResponding for the rest of the process's life.
#pragma once

#include <IOKit/IOReturn.h>

#include "Messages.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace iokit {

struct Reply {
    Reply() = default;
    explicit Reply(IOReturn s) : status(s) {}
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // The passed descriptor, now owned by the caller (-1 when none).
    int takeFd();

    IOReturn status = kIOReturnNotResponding;
    std::vector<uint8_t> payload; // the results after the status word
    int fd = -1;
};

class MachineLink {
public:
    static MachineLink& shared();

    Reply call(machine::proto::MsgType type, const std::vector<uint8_t>& payload);

private:
    MachineLink() = default;
    bool ensureConnected(); // with mMutex held
    void readLoop(int socket);
    void dispatchEvent(const machine::proto::Message& message);

    struct Pending {
        bool done = false;
        Reply reply;
    };

    std::mutex mMutex;
    std::condition_variable mReplied;
    int mSocket = -1;
    bool mLost = false;
    uint32_t mNextRequest = 1;
    std::map<uint32_t, Pending*> mPending;
    std::mutex mSendMutex;
};

// Event handlers, run on the link's reader thread.
void handleServiceEvent(const machine::proto::Message& message);
void handleExtensionEvent(const machine::proto::Message& message);

} // namespace iokit
