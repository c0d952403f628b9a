// A process of another user, for tests of who may serve the machine's socket.
// Only root can start one: a child forked from the test takes the ids of
// "nobody" (65534), which no test runs as; elsewhere such tests are skipped.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace otheruser {

constexpr uid_t kUid = 65534;
constexpr gid_t kGid = 65534;

// In a child: takes the other user's ids for good.
inline bool become()
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(kGid) == 0 && ::setuid(kUid) == 0;
}

// Whether this process can start a child as the other user.
inline bool available()
{
    if (::geteuid() != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(become() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The other user as the account database names it, with its uid.
inline std::string described()
{
    const passwd* entry = ::getpwuid(kUid);
    return (entry ? std::string(entry->pw_name) + " " : std::string()) + "(uid " + std::to_string(kUid) + ")";
}

// A child process that runs `body` as the other user. It is forked when the
// object is made, so make it before the test starts any thread; it waits
// until start(). The body calls ready() once it serves, and returns its exit
// status after waitForEnd().
class Process {
public:
    class Control {
    public:
        Control(int ready, int end) : mReady(ready), mEnd(end) { }
        void ready() const { (void)!::write(mReady, "r", 1); }
        // Blocks until the test ends the process.
        void waitForEnd() const
        {
            char byte;
            while (::read(mEnd, &byte, 1) < 0 && errno == EINTR) { }
        }

    private:
        int mReady;
        int mEnd;
    };
    using Body = std::function<int(const Control&)>;

    explicit Process(const Body& body)
    {
        int commands[2], ready[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(commands[1]);
            ::close(ready[0]);
            char go = 0;
            while (::read(commands[0], &go, 1) < 0 && errno == EINTR) { }
            // Ended before it was started: nothing to run.
            ::_exit(go == 'g' && become() ? body(Control(ready[1], commands[0])) : 3);
        }
        ::close(commands[0]);
        ::close(ready[1]);
        mCommands = commands[1];
        mReady = ready[0];
    }
    ~Process() { end(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Has the child take the other user's ids and run its body; true once
    // the body is ready (within ten seconds).
    bool start()
    {
        if (mPid <= 0 || ::write(mCommands, "g", 1) != 1)
            return false;
        pollfd p { mReady, POLLIN, 0 };
        char byte = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(mReady, &byte, 1) == 1;
    }

    // Tells the body to end and waits for it: its exit status, -1 when it
    // did not exit by itself.
    int end()
    {
        if (mPid <= 0)
            return mStatus;
        ::close(mCommands);
        ::close(mReady);
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) { }
        mPid = -1;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mCommands = -1;
    int mReady = -1;
    int mStatus = -1;
};

} // namespace otheruser
