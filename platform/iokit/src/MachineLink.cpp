/*
 * Multiplexes requests and replies over one socket per link. mMutex guards the socket, the link
 * number, the lost flag, the reader role and the map of pending calls. mSendMutex orders packet
 * sends and the closing of a link's socket. A caller sends its packet, registers a stack-held
 * Pending, then either waits on mReplied or takes the reader role and reads until its own reply is
 * done. The detached background thread reads while calls are idle, retires a lost link, fails the
 * pending work, waits for a new machine and installs it under the next link number.
 */
#include "MachineLink.h"

#include "IOKitState.h"
#include "MachineConnect.h"
#include "MachineWatch.h"
#include "Transport.h"
#include "Wire.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace iokit {

using machine::proto::Message;
using machine::proto::MsgType;

Reply::Reply(Reply&& other) noexcept
    : status(other.status), payload(std::move(other.payload)), fd(other.fd), link(other.link)
{
    // The moved-from reply no longer owns the descriptor, so only one destructor closes it.
    other.fd = -1;
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        status = other.status;
        payload = std::move(other.payload);
        fd = other.fd;
        link = other.link;
        other.fd = -1;
    }
    return *this;
}

Reply::~Reply()
{
    if (fd >= 0)
        ::close(fd);
}

int Reply::takeFd()
{
    int f = fd;
    fd = -1;
    return f;
}

MachineLink& MachineLink::shared()
{
    // Never destroyed: the background thread may still run while the process exits.
    static MachineLink* link = new MachineLink();
    return *link;
}

// Only the first connection is made here. Once mLink is nonzero, a lost or retired link is left to
// the background thread, and this returns false until it installs a new socket.
bool MachineLink::ensureConnected()
{
    if (mSocket >= 0)
        return !mLost;
    if (mLink != 0)
        return false; // after a loss the background thread finds the next machine
    const std::string path = machineSocketPath();
    if (path.empty())
        return false; // no place for a socket, said once; a later call looks again
    int s = connectToMachine(path);
    if (s < 0)
        return false; // not there yet, or refused: a later call tries again
    mPath = path;
    mSocket = s;
    mLink = 1;
    // The thread begins in readWhileIdle by taking mMutex, which the caller still holds, so it
    // cannot read until request has registered its call.
    std::thread([this] { run(); }).detach();
    return true;
}

namespace {
// Writes a payload that is already encoded.
auto copyOf(std::span<const uint8_t> payload)
{
    return [payload](machine::wire::Writer& w) { w.raw(payload.data(), payload.size()); };
}
} // namespace

Reply MachineLink::call(MsgType type, std::span<const uint8_t> payload)
{
    // Link 0 means any live link, connecting first if needed.
    return request(0, kIOReturnNotResponding, type, copyOf(payload));
}

Reply MachineLink::callOn(uint64_t link, IOReturn gone, MsgType type, std::span<const uint8_t> payload)
{
    return callOn(link, gone, type, copyOf(payload));
}

Reply MachineLink::callOn(uint64_t link, IOReturn gone, MsgType type, PayloadWriter writePayload)
{
    // Links are numbered from 1, so an object carrying link 0 was never served, and the call is
    // answered `gone` at once.
    if (link == 0)
        return Reply(gone);
    return request(link, gone, type, writePayload);
}

Reply MachineLink::request(uint64_t link, IOReturn gone, MsgType type, PayloadWriter writePayload)
{
    Pending pending;
    uint32_t id;
    uint64_t answering;
    bool sent;
    {
        std::lock_guard<std::mutex> sending(mSendMutex);
        // The payload is encoded into the shared send buffer before mMutex is taken; mSendMutex
        // guards that buffer.
        machine::wire::Writer packet(mRequestPacket);
        machine::proto::startMessage(packet, type);
        writePayload(packet);
        int socket;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A call for an object must match the current link exactly. For example, an object
            // from link 1, asked about after reconnection to link 2, is answered `gone`.
            if (link == 0 ? !ensureConnected() : link != mLink || !live())
                return Reply(gone);
            // Request ids skip 0 when they wrap: after 0xFFFFFFFF comes 1.
            id = mNextRequest++;
            if (mNextRequest == 0)
                mNextRequest = 1;
            // The map holds the address of a stack object. It stays valid because the entry is
            // erased before this function returns, and readOne writes through it only with mMutex
            // held.
            mPending[id] = &pending;
            ++mCallsStarted;
            socket = mSocket;
            answering = mLink;
        }
        // The id is stamped and the packet sent outside mMutex, so a slow send never blocks
        // readers. mSendMutex keeps retireLink from closing the socket mid-send.
        machine::proto::finishMessage(packet, id);
        sent = machine::transport::sendPacket(socket, packet.data());
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (!sent) {
        mPending.erase(id);
        return Reply(gone);
    }
    // Reading one packet may answer another caller, or only deliver an event, so `done` is checked
    // again after each read or wake-up.
    while (!pending.done) {
        if (mReading) {
            mReplied.wait(lock);
            continue;
        }
        // Not answered yet, so the link has not ended: its socket is the current one.
        mReading = true;
        int socket = mSocket;
        lock.unlock();
        readOne(socket, answering);
        lock.lock();
    }
    mPending.erase(id);
    if (pending.lost)
        return Reply(gone);
    pending.reply.link = answering;
    return std::move(pending.reply);
}

// The order matters. The link is retired only once a reader has seen it lost. Lost notifications
// run before the extension requests fail, and the new socket is installed before notifications are
// restored on it.
void MachineLink::run()
{
    for (;;) {
        readWhileIdle();
        const uint64_t lost = retireLink();
        notificationsLinkLost(lost);
        failPendingExtensionRequests();
        const int socket = waitForMachine(mPath);
        uint64_t link;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSocket = socket;
            link = ++mLink;
        }
        notificationsLinkRestored(link);
    }
}

void MachineLink::readWhileIdle()
{
    std::unique_lock<std::mutex> lock(mMutex);
    uint64_t seenCalls = mCallsStarted;
    // A caller that is reading, or calls started since the last look, make this thread step back
    // so callers read their own replies.
    while (!mLost) {
        if (mReading || !mPending.empty() || mCallsStarted != seenCalls) {
            // Calls are being made and their callers read: look again once
            // a linger has passed without one.
            seenCalls = mCallsStarted;
            mLinkLost.wait_for(lock, kLinger);
            continue;
        }
        mReading = true;
        int socket = mSocket;
        uint64_t link = mLink;
        lock.unlock();
        readOne(socket, link);
        lock.lock();
    }
}

uint64_t MachineLink::retireLink()
{
    // The locks are taken in the same order as in request (mSendMutex, then mMutex), which avoids
    // deadlock. Clearing mLost while mSocket is -1 keeps live() false until run installs the next
    // socket.
    std::lock_guard<std::mutex> sending(mSendMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    // Nobody reads the socket any more: the reader that met its end gave the
    // role back, and every call that waited on it has been answered.
    ::close(mSocket);
    mSocket = -1;
    mLost = false;
    return mLink;
}

void MachineLink::releaseReader()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReading = false;
    mReplied.notify_all();
}

bool MachineLink::readOne(int socket, uint64_t link)
{
    int fd = -1;
    bool truncated = false;
    auto received = machine::transport::receivePacket(socket, mPacket, machine::proto::kMaxMessageBytes, &fd, &truncated);
    // Any receive other than a whole packet ends the link. Every unfinished call is finished as
    // lost, and both the waiting callers and the lingering background thread are woken.
    if (received != machine::transport::Received::Packet) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLost = true;
        mReading = false;
        for (auto& entry : mPending) {
            if (!entry.second->done) {
                entry.second->done = true;
                entry.second->lost = true;
            }
        }
        mReplied.notify_all();
        mLinkLost.notify_all();
        return false;
    }
    machine::proto::MessageView message;
    // A truncated or undecodable packet is dropped without ending the link.
    if (truncated || !machine::proto::decodeMessage(mPacket.data(), mPacket.size(), message)) {
        if (fd >= 0)
            ::close(fd);
        releaseReader();
        return true;
    }
    if (message.type() != MsgType::Reply) {
        if (fd >= 0)
            ::close(fd);
        // Still the reader: events are handled in the order they came.
        dispatchEvent(message, link);
        releaseReader();
        return true;
    }
    Reply reply;
    machine::wire::Reader r(message.payload);
    // A reply starts with a 32-bit status; the payload keeps only the bytes after those 4.
    reply.status = static_cast<IOReturn>(r.u32());
    if (!r.ok())
        reply.status = kIOReturnIPCError;
    else
        reply.payload.assign(message.payload.begin() + 4, message.payload.end());
    reply.fd = fd;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPending.find(message.header.requestId);
    // A reply whose id is unknown or already done is dropped, and its descriptor is closed when
    // `reply` is destroyed.
    if (it != mPending.end() && !it->second->done) {
        it->second->reply = std::move(reply);
        it->second->done = true;
    }
    mReading = false;
    mReplied.notify_all();
    return true;
}

void MachineLink::dispatchEvent(const machine::proto::MessageView& message, uint64_t link)
{
    // Message types not listed here are ignored.
    switch (message.type()) {
    case MsgType::EventService:
        handleServiceEvent(message, link);
        break;
    case MsgType::EventSysextReplace:
    case MsgType::EventSysextFinished:
    case MsgType::EventSysextFailed:
    case MsgType::EventSysextProperties:
    case MsgType::EventSysextNeedsApproval:
        handleExtensionEvent(Message(message));
        break;
    default:
        break;
    }
}

} // namespace iokit
