// The machine's socket and other users: the machine does not start on a
// socket or in a folder of another user and says whose it is, closes on a
// process of another user that connects, and its control command does not
// talk to a socket that another user's process serves. The other user is real: the test (run as root) hands files to
// nobody, or a child of it takes nobody's ids.
#include "MachineHarness.h"
#include "OtherUser.h"
#include "Wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace machinetest;
using ::testing::HasSubstr;

namespace {

// A socket bound at `path` and listening; -1 when it cannot be.
int listenAt(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace

TEST(SocketOwner, TheMachineDoesNotStartOnAPathOfAnotherUserAndNamesIt)
{
    if (!otheruser::available())
        GTEST_SKIP() << "files of another user need root";
    struct Case {
        const char* name;
        bool foreignFolder; // else a socket left in the folder by the other user
    };
    for (const Case& c : { Case { "folder", true }, Case { "socket", false } }) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string folder = temp.path() + "/run";
        const std::string socketPath = folder + "/machine.sock";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::string owned = folder;
        if (c.foreignFolder) {
            ASSERT_EQ(::chown(folder.c_str(), otheruser::kUid, otheruser::kGid), 0);
        } else {
            // What a process of that user that ended left behind.
            const int stale = listenAt(socketPath);
            ASSERT_GE(stale, 0);
            ::close(stale);
            ASSERT_EQ(::lchown(socketPath.c_str(), otheruser::kUid, otheruser::kGid), 0);
            owned = socketPath;
        }
        Process machine({ VQX_MACHINE_PROGRAM, "--socket", socketPath, "--extensions-dir", temp.path() + "/extensions",
                          "--cards", "0" },
                        {}, true);
        EXPECT_EQ(machine.wait(15s), 1) << machine.output();
        EXPECT_THAT(machine.output(), HasSubstr(owned + " belongs to " + otheruser::described())) << machine.output();
    }
}

TEST(SocketOwner, ControlRefusesASocketServedByAnotherUser)
{
    if (!otheruser::available())
        GTEST_SKIP() << "a process of another user needs root";
    TempFolder temp;
    ASSERT_EQ(::chown(temp.path().c_str(), otheruser::kUid, otheruser::kGid), 0);
    const std::string socketPath = temp.path() + "/machine.sock";
    // Listens and answers nothing.
    otheruser::Process other([&](const otheruser::Process::Control& control) {
        const int listener = listenAt(socketPath);
        if (listener < 0)
            return 2;
        control.ready();
        control.waitForEnd();
        ::close(listener);
        return 0;
    });
    ASSERT_TRUE(other.start());

    Process ctl({ VQX_MACHINE_PROGRAM, "ctl", "--socket", socketPath, "list" }, {}, true);
    EXPECT_EQ(ctl.wait(10s), 2) << "ctl talks to another user's process: " << ctl.output();
    EXPECT_THAT(ctl.output(), HasSubstr(socketPath + " is served by a process of " + otheruser::described()));
}

// The machine's own rule, whatever the socket file's mode lets through: a
// process of another user that connects is closed on, unanswered. The test
// opens the socket and its folder to everyone so that the other user's
// process can connect at all.
TEST(SocketOwner, TheMachineClosesAConnectionFromAProcessOfAnotherUser)
{
    if (!otheruser::available())
        GTEST_SKIP() << "a process of another user needs root";
    TestMachine machine(MachineSetup({}, false));
    ASSERT_TRUE(machine.running());
    ASSERT_EQ(::chmod(machine.folder().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(machine.socketPath().c_str(), 0666), 0);

    enum Outcome { Closed = 0, Answered = 1, NoEnd = 2, NotConnected = 3 };
    otheruser::Process other([&](const otheruser::Process::Control& control) {
        RawConnection connection(machine.socketPath());
        int outcome = NotConnected;
        if (connection.connected()) {
            machine::wire::Writer request;
            request.string("list");
            request.u32(0);
            connection.sendPacket(machine::proto::encodeMessage(machine::proto::MsgType::Control, 1, request.data()));
            outcome = connection.receiveReply(10s) ? Answered : connection.closed() ? Closed : NoEnd;
        }
        control.ready();
        control.waitForEnd();
        return outcome;
    });
    ASSERT_TRUE(other.start());
    EXPECT_EQ(other.end(), Closed) << "0: closed, 1: answered, 2: left open, 3: could not connect";

    EXPECT_THAT(machine.control("list").text, HasSubstr("connections")) << "the machine serves its own user on";
}
