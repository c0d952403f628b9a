// The machine's Unix-domain socket and the sessions of the processes that
// connect to it.
//
// The socket is for its owner only: it is created with mode 0600, in a
// folder that others cannot replace it in (owned by the user or root, and
// not writable by others unless sticky), and a process of another user is
// turned away at connection. A stale socket left by a machine that died is
// replaced; one that still answers means another machine runs there.
#pragma once

#include "Session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace machine {

class Server {
public:
    explicit Server(SessionServices services);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with `error` set when the path is unsafe or taken.
    bool listen(const std::string& path, std::string* error);
    void start();
    // Stops accepting, ends every session and removes the socket file.
    void stop();

private:
    void acceptLoop();
    void reap(); // with mMutex held: joins sessions that ended

    SessionServices mServices;
    std::string mPath;
    int mListener = -1;
    std::thread mAcceptor;
    std::mutex mMutex;
    std::vector<std::shared_ptr<Session>> mSessions;
    uint64_t mNextSession = 1;
    std::atomic<bool> mStopping { false };
};

} // namespace machine
