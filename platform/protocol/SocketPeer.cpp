/*
 * Checks who runs the process at the other end of the machine's socket: connectToMachine connects,
 * reads the peer's credentials with SO_PEERCRED and keeps the socket only for this process's user
 * or root, naming the peer's user in the refusal.
 */
#include "SocketPeer.h"

#include "Transport.h"

#include <cerrno>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace machine::transport {

bool isThisUserOrRoot(uid_t uid)
{
    // Compares with the real uid from getuid.
    return uid == ::getuid() || uid == 0;
}

std::string describeUser(uid_t uid)
{
    const std::string number = "uid " + std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    // A missing entry, or one that does not fit the 16384-byte buffer, falls back to the bare
    // number.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

std::optional<ucred> peerCredentials(int socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return std::nullopt;
    return peer;
}

int connectToMachine(const std::string& path, std::string* refusal)
{
    refusal->clear();
    const int s = connectTo(path);
    if (s < 0)
        return -1;
    const std::optional<ucred> peer = peerCredentials(s);
    if (!peer)
        *refusal = "the credentials of the process serving " + path + " cannot be read";
    else if (!isThisUserOrRoot(peer->uid))
        *refusal = path + " is served by a process of " + describeUser(peer->uid) + ", neither this user nor root";
    if (refusal->empty())
        return s;
    ::close(s);
    // Set after close, so an error from close cannot replace it.
    errno = EACCES;
    return -1;
}

} // namespace machine::transport
