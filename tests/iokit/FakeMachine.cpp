/*
 * Runs a fake server on a Unix seqpacket socket from a background thread and answers each decoded
 * request with a fixed reply. The constructor binds and listens, then starts serve, which polls a
 * wake pipe alongside either the listener or the accepted client. Once a client is accepted, later
 * polls watch only that client. answer records every request type under the mutex and wakes
 * waitForRequests, leaves held types unanswered, and otherwise sends a Reply carrying the
 * request's id, a status word and a type-specific payload. end writes to the wake pipe so the loop
 * breaks, then joins the thread and removes the socket.
 */
#include "FakeMachine.h"

#include "Codec.h"
#include "Transport.h"
#include "Wire.h"

#include <IOKit/IOReturn.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace iokittest {

using machine::proto::MsgType;

FakeMachine::FakeMachine(std::string socketPath, std::vector<uint64_t> services)
    : mPath(std::move(socketPath)), mServices(std::move(services))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copying at most the array size minus one leaves the zeroed last byte as the terminator, so a
    // path that is too long is cut short.
    std::strncpy(address.sun_path, mPath.c_str(), sizeof address.sun_path - 1);
    mListener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::unlink(mPath.c_str());
    // On any setup failure the listener is closed and no thread starts, so end finds nothing
    // joinable and returns at once.
    if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(mListener, 4) != 0
        || ::pipe2(mWake, O_CLOEXEC) != 0) {
        ::close(mListener);
        mListener = -1;
        return;
    }
    mThread = std::thread([this] { serve(); });
}

FakeMachine::~FakeMachine()
{
    end();
}

void FakeMachine::end()
{
    // Only a started thread needs stopping, so a second call, or the destructor after an explicit
    // end, does nothing.
    if (!mThread.joinable())
        return;
    ::write(mWake[1], "x", 1);
    mThread.join();
    ::close(mListener);
    ::unlink(mPath.c_str());
    ::close(mWake[0]);
    ::close(mWake[1]);
}

void FakeMachine::hold(MsgType type)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld.push_back(type);
}

size_t FakeMachine::requestsSeen()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen.size();
}

bool FakeMachine::waitForRequests(MsgType type, size_t count)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts matching entries in mSeen on each notification from answer, so requests that came
    // before the call also count; false if ten seconds pass first.
    return mChanged.wait_for(lock, std::chrono::seconds(10), [&] {
        return static_cast<size_t>(std::count(mSeen.begin(), mSeen.end(), type)) >= count;
    });
}

void FakeMachine::serve()
{
    std::vector<uint8_t> packet;
    for (;;) {
        // Without a client the second slot watches the listener; after accepting, it watches only
        // the client, so one client at most is served.
        pollfd p[2] = { { mWake[0], POLLIN, 0 }, { mClient >= 0 ? mClient : mListener, POLLIN, 0 } };
        if (::poll(p, 2, -1) < 0)
            continue;
        // Any event on the wake pipe ends serving, even with a request pending.
        if (p[0].revents)
            break;
        if (mClient < 0) {
            // A failed accept leaves mClient negative, so the next pass polls the listener again.
            mClient = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        int fd = -1;
        bool truncated = false;
        // Anything but a whole packet, including the client closing, ends the loop; the received
        // descriptor and truncation flag are not used.
        if (machine::transport::receivePacket(mClient, packet, machine::proto::kMaxMessageBytes, &fd, &truncated)
            != machine::transport::Received::Packet)
            break;
        machine::proto::Message request;
        // A packet that does not decode is dropped without a reply.
        if (machine::proto::decodeMessage(packet.data(), packet.size(), request))
            answer(request);
    }
    if (mClient >= 0)
        ::close(mClient);
    mClient = -1;
}

void FakeMachine::answer(const machine::proto::Message& request)
{
    const MsgType type = request.type();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(type);
        mChanged.notify_all();
        // Held types are recorded before this check, so waitForRequests sees them although they
        // never get an answer.
        if (std::find(mHeld.begin(), mHeld.end(), type) != mHeld.end())
            return;
    }
    machine::wire::Reader in(request.payload);
    machine::wire::Writer out;
    uint32_t status = kIOReturnSuccess;
    switch (type) {
    case MsgType::GetMatchingServices:
        machine::proto::encodeIds(out, mServices);
        break;
    case MsgType::OpenConnection:
        // Connection numbers count up from 1 in the order the opens arrive and are never reused.
        out.u64(mNextConnection++);
        break;
    case MsgType::CallMethod:
        // One scalar goes out, the connection number read from the request, then an empty byte
        // block.
        out.u32(1);
        out.u64(in.u64()); // the connection's number
        out.bytes(nullptr, 0);
        break;
    case MsgType::AddNotification: {
        in.u64();
        // The first u64 is skipped; the terminated type gets an empty id list and any other type
        // gets the service list.
        const bool arrival = in.string() != machine::proto::kTerminatedNotification;
        machine::proto::encodeIds(out, arrival ? mServices : std::vector<uint64_t>());
        break;
    }
    case MsgType::CloseConnection:
    case MsgType::UnmapMemory:
    case MsgType::RemoveNotification:
    case MsgType::SysextSubmit:
        break;
    default:
        // Any type not listed is answered kIOReturnUnsupported with an empty payload.
        status = kIOReturnUnsupported;
        break;
    }
    machine::wire::Writer reply;
    // Each reply starts with the status and then the raw payload, sent under the request's id so
    // the client can pair it with its caller.
    reply.u32(status);
    reply.raw(out.data().data(), out.size());
    machine::transport::sendPacket(mClient,
                                   machine::proto::encodeMessage(MsgType::Reply, request.header.requestId, reply.data()));
}

} // namespace iokittest
