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
    std::thread([this, s] { readLoop(s); }).detach();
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
    mReplied.wait(lock, [&] { return pending.done || mLost; });
    mPending.erase(id);
    if (!pending.done)
        return Reply(kIOReturnNotResponding);
    return std::move(pending.reply);
}

void MachineLink::readLoop(int socket)
{
    std::vector<uint8_t> packet;
    for (;;) {
        int fd = -1;
        bool truncated = false;
        auto received = machine::transport::receivePacket(socket, packet, machine::proto::kMaxMessageBytes, &fd, &truncated);
        if (received != machine::transport::Received::Packet)
            break;
        Message message;
        if (truncated || !machine::proto::decodeMessage(packet.data(), packet.size(), message)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        if (message.type() != MsgType::Reply) {
            if (fd >= 0)
                ::close(fd);
            dispatchEvent(message);
            continue;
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
            mReplied.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mLost = true;
    // The descriptor stays allocated so that a send racing with this cannot
    // reach a file that later reuses its number.
    ::shutdown(socket, SHUT_RDWR);
    mReplied.notify_all();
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
        handleExtensionEvent(message);
        break;
    default:
        break;
    }
}

} // namespace iokit
