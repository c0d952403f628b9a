#include "Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace machine::transport {

bool sendPacket(int socket, std::span<const uint8_t> packet, int fd)
{
    iovec iov {};
    iov.iov_base = const_cast<uint8_t*>(packet.data());
    iov.iov_len = packet.size();
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(packet.size());
    }
}

namespace {

// The receiving thread's buffer, as large as the largest limit it was given
// and never filled by us: a packet is read into it with one call, and only
// its own bytes are copied out.
uint8_t* receiveBuffer(size_t size)
{
    thread_local std::unique_ptr<uint8_t[]> bytes;
    thread_local size_t capacity = 0;
    if (capacity < size) {
        bytes.reset(new uint8_t[size]);
        capacity = size;
    }
    return bytes.get();
}

} // namespace

Received receivePacket(int socket, std::vector<uint8_t>& packet, size_t limit, int* fd, bool* truncated)
{
    *fd = -1;
    *truncated = false;
    uint8_t* buffer = receiveBuffer(std::max<size_t>(limit, 1));
    iovec iov {};
    iov.iov_base = buffer;
    iov.iov_len = limit; // a longer packet is cut here and flagged MSG_TRUNC
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Received::Error;
    // Keep the first descriptor passed; close any others.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (*fd < 0)
                *fd = received;
            else
                ::close(received);
        }
    }
    if (n == 0 && !(msg.msg_flags & MSG_TRUNC) && *fd < 0) {
        // Either the peer closed or it sent an empty packet; only a hang-up
        // tells them apart.
        pollfd p { socket, POLLRDHUP, 0 };
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 || (ready == 1 && (p.revents & (POLLHUP | POLLRDHUP)))) {
            packet.clear();
            return Received::Closed;
        }
    }
    packet.assign(buffer, buffer + n);
    *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return Received::Packet;
}

int connectTo(const std::string& path)
{
    sockaddr_un addr {};
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}

} // namespace machine::transport
