#include "Session.h"

#include "Codec.h"
#include "ExtensionManager.h"
#include "RealTimeScheduling.h"
#include "Registry.h"
#include "Transport.h"
#include "Wire.h"

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace machine {

Session::Session(int socket, uint64_t id, SessionServices services, pid_t peer)
    : mSocket(socket), mId(id), mServices(services), mPeer(peer)
{
}

Session::~Session()
{
    ::close(mSocket);
}

void Session::start()
{
    mThread = std::thread([self = shared_from_this()] { self->run(); });
}

void Session::shutdown()
{
    ::shutdown(mSocket, SHUT_RDWR);
}

void Session::join()
{
    if (mThread.joinable())
        mThread.join();
}

bool Session::send(std::span<const uint8_t> packet, int fd)
{
    std::lock_guard lock(mSendMutex);
    if (transport::sendPacket(mSocket, packet, fd))
        return true;
    // A client that cannot take a message (gone, or not reading) is dropped.
    ::shutdown(mSocket, SHUT_RDWR);
    return false;
}

bool Session::sendEvent(proto::MsgType type, std::span<const uint8_t> payload)
{
    return send(proto::encodeMessage(type, 0, payload), -1);
}

bool Session::reply(uint32_t requestId, kern_return_t status, std::span<const uint8_t> results, int fd)
{
    return reply(requestId, status, [&](wire::Writer& w) { w.raw(results.data(), results.size()); }, fd);
}

bool Session::reply(uint32_t requestId, kern_return_t status, ResultWriter writeResults, int fd)
{
    wire::Writer w(mReplyPacket);
    proto::startMessage(w, proto::MsgType::Reply);
    w.u32(static_cast<uint32_t>(status));
    writeResults(w);
    proto::finishMessage(w, requestId);
    return send(w.data(), fd);
}

void Session::run()
{
    // A call runs the driver's blocks on this thread when their queues are
    // idle: it gets the queue threads' priority where the system allows it.
    sim::useRealTimeScheduling(sim::kQueueThreadPriority);
    readEntitlements();
    std::vector<uint8_t> packet;
    for (;;) {
        int fd = -1;
        bool truncated = false;
        auto received = transport::receivePacket(mSocket, packet, proto::kMaxMessageBytes, &fd, &truncated);
        if (received != transport::Received::Packet)
            break;
        if (fd >= 0)
            ::close(fd); // clients have no descriptors to give
        proto::MessageView message;
        if (truncated || !proto::decodeMessage(packet.data(), packet.size(), message)) {
            reply(proto::peekRequestId(packet.data(), packet.size()), kIOReturnBadArgument);
            continue;
        }
        try {
            handle(message);
        } catch (const std::exception&) {
            reply(message.header.requestId, kIOReturnNoMemory);
        }
    }
    mServices.extensions.sessionEnded(mId);
    mServices.registry.sessionEnded(mId);
    mFinished = true;
}

void Session::readEntitlements()
{
    // What the process may do comes from its own signature, as the platform
    // takes it from the process's code signature. It is read here, on this
    // session's thread, so that no other process waits for it.
    std::string refusal;
    mEntitlements = codesign::entitlementsOfProcess(mPeer, &refusal);
    if (!refusal.empty())
        std::fprintf(stderr, "vqx-machine: the signature of process %d is refused (%s); it counts as unsigned\n",
                     static_cast<int>(mPeer), refusal.c_str());
}

void Session::handle(const proto::MessageView& m)
{
    using proto::MsgType;
    switch (m.type()) {
    case MsgType::GetMatchingServices: return getMatchingServices(m);
    case MsgType::GetServiceInfo: return getServiceInfo(m);
    case MsgType::GetProperties: return getProperties(m);
    case MsgType::OpenConnection: return openConnection(m);
    case MsgType::CloseConnection: return closeConnection(m);
    case MsgType::CallMethod: return callMethod(m);
    case MsgType::MapMemory: return mapMemory(m);
    case MsgType::UnmapMemory: return unmapMemory(m);
    case MsgType::AddNotification: return addNotification(m);
    case MsgType::RemoveNotification: return removeNotification(m);
    case MsgType::SysextSubmit: return submitExtensionRequest(m);
    case MsgType::SysextReplaceAnswer: return answerReplacement(m);
    case MsgType::Control: return control(m);
    default:
        reply(m.header.requestId, kIOReturnUnsupported);
        return;
    }
}

} // namespace machine
