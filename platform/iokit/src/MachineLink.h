// The process's connection to the machine. Requests are sent from any
// thread and wait for their reply. One thread at a time takes packets off
// the socket, in order, handing replies to their waiting callers and events
// to the notification and system-extension code: a caller that finds
// nobody reading reads for itself (its reply then costs no thread switch),
// and a background thread reads while no calls are being made, so events
// arrive when the process makes no calls (at most kLinger late after its
// last call).
//
// The first call connects. Each connection to a machine is one link, with
// a number of its own; the objects a machine told of belong to its link.
// When the machine goes away the link ends: every call waiting for a reply
// and every later call about the link's objects is answered at once with
// what the caller names for a gone object, the terminated notifications
// report the services they followed, and pending system-extension requests
// fail. The background thread then waits for a machine to listen on the
// same socket again (see MachineWatch.h), connects to it as the next link
// and registers the process's notifications with it.
#pragma once

#include <IOKit/IOReturn.h>

#include "FunctionRef.h"
#include "Messages.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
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
    uint64_t link = 0; // the link that answered; 0 when none did
};

class MachineLink {
public:
    static MachineLink& shared();

    // A request about no object of an earlier link (lookups, new
    // notifications, extension requests): kIOReturnNotResponding while no
    // machine can be reached, or when the link ends before the reply.
    Reply call(machine::proto::MsgType type, std::span<const uint8_t> payload);
    // A request about an object of link `link`: answered `gone` at once when
    // that link has ended, or when it ends before the reply.
    Reply callOn(uint64_t link, IOReturn gone, machine::proto::MsgType type, std::span<const uint8_t> payload);
    // The same, with the payload written by `writePayload` straight into the
    // packet (the link's buffer, kept from one request to the next).
    using PayloadWriter = vqx::FunctionRef<void(machine::wire::Writer&)>;
    Reply callOn(uint64_t link, IOReturn gone, machine::proto::MsgType type, PayloadWriter writePayload);

private:
    // How long the background thread leaves the socket to callers after a call.
    static constexpr std::chrono::milliseconds kLinger { 10 };

    MachineLink() = default;
    Reply request(uint64_t link, IOReturn gone, machine::proto::MsgType type, PayloadWriter writePayload);
    bool live() const { return mSocket >= 0 && !mLost; } // with mMutex held
    bool ensureConnected(); // with mMutex held
    // The background thread: reads while calls are not being made; when the
    // machine has gone, ends the link and waits for the next.
    void run();
    void readWhileIdle();
    uint64_t retireLink();
    // With the reader role taken: takes one packet off the socket, hands it
    // on and gives the role back; false once the link has ended.
    bool readOne(int socket, uint64_t link);
    void releaseReader();
    void dispatchEvent(const machine::proto::MessageView& message, uint64_t link);

    struct Pending {
        bool done = false;
        bool lost = false; // done because the link ended
        Reply reply;
    };

    std::mutex mMutex;
    std::condition_variable mReplied;   // a reply arrived, the reader role is free, or the link ended
    std::condition_variable mLinkLost;  // wakes the lingering background thread
    std::string mPath;            // the socket of the first machine reached, where later ones are looked for
    int mSocket = -1;             // the current link's socket; -1 while there is none
    uint64_t mLink = 0;           // the current (or last) link's number; 0 before the first
    bool mLost = false;           // the current link's machine went away; the background thread ends the link
    bool mReading = false;        // the reader role: some thread takes packets off the socket
    uint64_t mCallsStarted = 0;   // tells the background thread that calls are being made
    std::vector<uint8_t> mPacket; // the reader's buffer
    std::vector<uint8_t> mRequestPacket; // the sender's buffer, with mSendMutex held
    uint32_t mNextRequest = 1;
    std::map<uint32_t, Pending*> mPending;
    // Held while sending, and while a link's socket is closed, so that no
    // send reaches a descriptor number that is later reused.
    std::mutex mSendMutex;
};

// Event handlers, run on the link's reader thread.
void handleServiceEvent(const machine::proto::MessageView& message, uint64_t link);
void handleExtensionEvent(const machine::proto::Message& message);
// Ends every pending system-extension request with a failure (its machine went away).
void failPendingExtensionRequests();

} // namespace iokit
