/*
 * Serves the machine on a Unix seqpacket socket: listen checks the socket's folder, removes a
 * stale socket and binds with owner-only permissions, and start runs an accept thread. The
 * acceptor admits only peers whose credentials show this user or root, and runs one Session for
 * each. mSessions is shared between the acceptor and stop under mMutex, and finished sessions are
 * reaped on each accept. stop wakes the acceptor by shutting the listener, joins it, then shuts
 * down and joins every session and removes the socket file.
 */
#include "Server.h"

#include "SocketPeer.h"
#include "Transport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace machine {

namespace {

// Others must not be able to swap the socket file: the folder belongs to us
// or root, and is writable by nobody else unless it is sticky (as /tmp is).
bool folderIsSafe(const std::string& path, std::string* error)
{
    // A bare name such as "m.sock" has no parent, so the current folder is checked.
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no folder " + folder;
        return false;
    }
    if (!transport::isThisUserOrRoot(st.st_uid)) {
        *error = "the folder " + folder + " belongs to " + transport::describeUser(st.st_uid)
            + ", not to this user: it is not safe for the machine's socket";
        return false;
    }
    bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A mode of 1777 passes because it is sticky; 0775 fails.
    if (othersWrite && !(st.st_mode & S_ISVTX)) {
        *error = "the folder " + folder + " is writable by others: it is not safe for the machine's socket";
        return false;
    }
    return true;
}

// Removes a socket that no machine answers on; false when the path is in
// use or is not our socket.
bool clearStale(const std::string& path, std::string* error)
{
    struct stat st {};
    // A missing path is fine. Any other lstat failure sets the error and gives false through the
    // comma expression.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || (*error = "cannot inspect " + path, false);
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = path + " belongs to " + transport::describeUser(st.st_uid) + ", not to this user";
        return false;
    }
    // A successful connect means a live server. A refused connect counts as stale, and the socket
    // is unlinked.
    int probe = transport::connectTo(path);
    if (probe >= 0) {
        ::close(probe);
        *error = "another machine is serving " + path;
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

} // namespace

Server::Server(SessionServices services) : mServices(services) { }

Server::~Server()
{
    stop();
}

bool Server::listen(const std::string& path, std::string* error)
{
    sockaddr_un addr {};
    // sun_path must hold the path plus its terminator, so the path must be shorter than the array.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *error = "unusable socket path '" + path + "'";
        return false;
    }
    if (!folderIsSafe(path, error) || !clearStale(path, error))
        return false;
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    mode_t old = ::umask(0177); // the socket file appears with mode 0600
    int bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    // The chmod sets 0600 again after bind, whatever the umask gave.
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(s, 64) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(s);
        return false;
    }
    mListener = s;
    mPath = path;
    return true;
}

void Server::start()
{
    // Requires a successful listen, since the loop accepts on mListener.
    mAcceptor = std::thread([this] { acceptLoop(); });
}

// Called with mMutex held; joining a finished session does not block.
void Server::reap()
{
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        if ((*it)->finished()) {
            (*it)->join();
            it = mSessions.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::acceptLoop()
{
    for (;;) {
        int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (mStopping.load())
                return;
            // These errors are transient, so the loop retries. Any other error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            return;
        }
        const std::optional<ucred> peer = transport::peerCredentials(client);
        // Rejected peers are closed without a session.
        if (!peer || !transport::isThisUserOrRoot(peer->uid)) {
            ::close(client);
            continue;
        }
        // A client that stops reading for this long is dropped rather than
        // holding up the machine's notifications.
        timeval timeout { 5, 0 };
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        // Re-checking mStopping under the lock keeps a session from being added after stop began.
        std::lock_guard lock(mMutex);
        reap();
        if (mStopping.load()) {
            ::close(client);
            return;
        }
        auto session = std::make_shared<Session>(client, mNextSession++, mServices, peer->pid);
        mSessions.push_back(session);
        session->start();
    }
}

void Server::stop()
{
    // Returns at once when not listening or already stopped, so the destructor can call it after
    // an explicit stop.
    if (mListener < 0)
        return;
    mStopping = true;
    ::shutdown(mListener, SHUT_RDWR);
    if (mAcceptor.joinable())
        mAcceptor.join();
    // The list is taken under the lock; all sessions are shut down first and then joined, so they
    // wind down together.
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mMutex);
        sessions.swap(mSessions);
    }
    for (auto& s : sessions)
        s->shutdown();
    for (auto& s : sessions)
        s->join();
    ::close(mListener);
    mListener = -1;
    ::unlink(mPath.c_str());
}

} // namespace machine
