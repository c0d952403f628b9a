// The process's one connection to the machine. Requests are sent from any
// thread and wait for their reply. One thread at a time takes packets off
// the socket, in order, handing replies to their waiting callers and events
// to the notification and system-extension code: a caller that finds
// nobody reading reads for itself (its reply then costs no thread switch),
// and a background thread reads while no calls are being made, so events
// arrive when the process makes no calls (at most kLinger late after its
// last call). The link is opened on first use; once it is lost (the
// machine went away), every call fails with kIOReturnNotResponding for the
// rest of the process's life.
#pragma once

#include <IOKit/IOReturn.h>

#include "Messages.h"

#include <chrono>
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
    // How long the background thread leaves the socket to callers after a call.
    static constexpr std::chrono::milliseconds kLinger { 10 };

    MachineLink() = default;
    bool ensureConnected(); // with mMutex held
    void backgroundReader(int socket);
    // With the reader role taken: takes one packet off the socket, hands it
    // on and gives the role back; false once the link is lost.
    bool readOne(int socket);
    void releaseReader();
    void dispatchEvent(const machine::proto::Message& message);

    struct Pending {
        bool done = false;
        Reply reply;
    };

    std::mutex mMutex;
    std::condition_variable mReplied;   // a reply arrived, the reader role is free, or the link is lost
    std::condition_variable mLinkLost;  // wakes the lingering background thread
    int mSocket = -1;
    bool mLost = false;
    bool mReading = false;        // the reader role: some thread takes packets off the socket
    uint64_t mCallsStarted = 0;   // tells the background thread that calls are being made
    std::vector<uint8_t> mPacket; // the reader's buffer
    uint32_t mNextRequest = 1;
    std::map<uint32_t, Pending*> mPending;
    std::mutex mSendMutex;
};

// Event handlers, run on the link's reader thread.
void handleServiceEvent(const machine::proto::Message& message);
void handleExtensionEvent(const machine::proto::Message& message);

} // namespace iokit
