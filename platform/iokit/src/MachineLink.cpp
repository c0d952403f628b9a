#include "MachineLink.h"

#include "Transport.h"
#include "Wire.h"

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace iokit {

using machine::proto::Message;
using machine::proto::MsgType;

Reply::Reply(Reply&& other) noexcept : status(other.status), payload(std::move(other.payload)), fd(other.fd)
{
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
    // Never destroyed: the reader thread may still run while the process exits.
    static MachineLink* link = new MachineLink();
    return *link;
}

bool MachineLink::ensureConnected()
{
    if (mSocket >= 0)
        return true;
    if (mLost)
        return false;
    int s = machine::transport::connectTo(machine::transport::defaultSocketPath());
    if (s < 0)
        return false; // not there yet: a later call tries again
    mSocket = s;
    std::thread([this, s] { backgroundReader(s); }).detach();
    return true;
}

Reply MachineLink::call(MsgType type, const std::vector<uint8_t>& payload)
{
    Pending pending;
    uint32_t id;
    int socket;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!ensureConnected())
            return Reply(kIOReturnNotResponding);
        id = mNextRequest++;
        if (mNextRequest == 0)
            mNextRequest = 1;
        mPending[id] = &pending;
        ++mCallsStarted;
        socket = mSocket;
    }
    bool sent;
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        sent = machine::transport::sendPacket(socket, machine::proto::encodeMessage(type, id, payload));
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (!sent) {
        mPending.erase(id);
        return Reply(kIOReturnNotResponding);
    }
    while (!pending.done && !mLost) {
        if (mReading) {
            mReplied.wait(lock);
            continue;
        }
        mReading = true;
        lock.unlock();
        readOne(socket);
        lock.lock();
    }
    mPending.erase(id);
    if (!pending.done)
        return Reply(kIOReturnNotResponding);
    return std::move(pending.reply);
}

void MachineLink::backgroundReader(int socket)
{
    std::unique_lock<std::mutex> lock(mMutex);
    uint64_t seenCalls = mCallsStarted;
    while (!mLost) {
        if (mReading || !mPending.empty() || mCallsStarted != seenCalls) {
            // Calls are being made and their callers read: look again once
            // a linger has passed without one.
            seenCalls = mCallsStarted;
            mLinkLost.wait_for(lock, kLinger);
            continue;
        }
        mReading = true;
        lock.unlock();
        readOne(socket);
        lock.lock();
    }
}

void MachineLink::releaseReader()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReading = false;
    mReplied.notify_all();
}

bool MachineLink::readOne(int socket)
{
    int fd = -1;
    bool truncated = false;
    auto received = machine::transport::receivePacket(socket, mPacket, machine::proto::kMaxMessageBytes, &fd, &truncated);
    if (received != machine::transport::Received::Packet) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLost = true;
        mReading = false;
        // The descriptor stays allocated so that a send racing with this
        // cannot reach a file that later reuses its number.
        ::shutdown(socket, SHUT_RDWR);
        mReplied.notify_all();
        mLinkLost.notify_all();
        return false;
    }
    Message message;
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
        dispatchEvent(message);
        releaseReader();
        return true;
    }
    Reply reply;
    machine::wire::Reader r(message.payload);
    reply.status = static_cast<IOReturn>(r.u32());
    if (!r.ok())
        reply.status = kIOReturnIPCError;
    else
        reply.payload.assign(message.payload.begin() + 4, message.payload.end());
    reply.fd = fd;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPending.find(message.header.requestId);
    if (it != mPending.end() && !it->second->done) {
        it->second->reply = std::move(reply);
        it->second->done = true;
    }
    mReading = false;
    mReplied.notify_all();
    return true;
}

void MachineLink::dispatchEvent(const Message& message)
{
    switch (message.type()) {
    case MsgType::EventService:
        handleServiceEvent(message);
        break;
    case MsgType::EventSysextReplace:
    case MsgType::EventSysextFinished:
    case MsgType::EventSysextFailed:
    case MsgType::EventSysextProperties:
    case MsgType::EventSysextNeedsApproval:
        handleExtensionEvent(message);
        break;
    default:
        break;
    }
}

} // namespace iokit
