// Where the machine's socket goes. Without a socket named, the machine, its
// control command and the client library all take the same default: in the
// runtime folder, else in a folder of the user's own under the home folder,
// made for the user alone; one there already that is not the user's own is
// refused by all three, saying why. A socket that is named may be in any
// folder nobody else can swap it in: one that only its owner (the user or
// root) may write in, or a sticky one.
#include "MachineHarness.h"
#include "OtherUser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace machinetest;
using ::testing::HasSubstr;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The three programs that find the socket by themselves, each in
// `environment`: the machine (no cards, nothing installed), its control
// command and an example client.
std::unique_ptr<Process> startMachine(const TempFolder& temp, const std::vector<std::string>& environment)
{
    return std::make_unique<Process>(std::vector<std::string> { VQX_MACHINE_PROGRAM, "--extensions-dir",
                                                                temp.path() + "/extensions", "--cards", "0" },
                                     environment, true);
}

std::pair<int, std::string> runControl(const std::vector<std::string>& environment)
{
    Process ctl({ VQX_MACHINE_PROGRAM, "ctl", "list" }, environment, true);
    return { ctl.wait(10s).value_or(-1), ctl.output() };
}

std::pair<int, std::string> runClient(const std::vector<std::string>& environment)
{
    Process probe({ std::string(VQX_CLIENTS_DIR) + "/unit_probe", "channels" }, environment, true);
    return { probe.wait(10s).value_or(-1), probe.output() };
}

// An environment with no socket named and the given folders (empty: unset).
std::vector<std::string> environmentWith(const std::string& home, const std::string& runtime = {},
                                         const std::string& state = {})
{
    return { "VQX_MACHINE_SOCKET=", "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_STATE_HOME=" + state };
}

} // namespace

TEST(SocketPlace, WithoutASocketNamedAllThreeMeetInTheSameFolder)
{
    struct Case {
        const char* name;
        bool runtime;      // XDG_RUNTIME_DIR set
        bool stateHome;    // XDG_STATE_HOME set
        const char* folder; // where the socket goes, under the test's folder
    };
    for (const Case& c : { Case { "home", false, false, "/home/.local/state/vqx-machine" },
                           Case { "state home", false, true, "/state/vqx-machine" },
                           Case { "runtime folder", true, true, "/runtime" } }) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string home = temp.path() + "/home";
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        const std::string runtime = temp.path() + "/runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        const auto environment
            = environmentWith(home, c.runtime ? runtime : "", c.stateHome ? temp.path() + "/state" : "");
        const std::string folder = temp.path() + c.folder;
        const std::string socketPath = folder + "/vqx-machine.sock";

        // Before the machine: no machine for either, and neither makes its folder.
        const auto [aloneStatus, aloneOutput] = runControl(environment);
        EXPECT_EQ(aloneStatus, 2);
        EXPECT_THAT(aloneOutput, HasSubstr("cannot reach the machine at " + socketPath));
        EXPECT_EQ(runClient(environment).first, 3);
        EXPECT_EQ(std::filesystem::exists(folder), c.runtime) << "a client made the machine's folder";

        auto machine = startMachine(temp, environment);
        ASSERT_TRUE(machine->waitForLine("listening on " + socketPath, 15s)) << machine->output();
        if (!c.runtime)
            EXPECT_EQ(modeOf(folder), 0700u) << "the folder made for the socket is the user's alone";
        if (!c.runtime && !c.stateHome)
            EXPECT_EQ(modeOf(home + "/.local"), 0700u) << "folders made above it are the user's alone too";

        const auto [ctlStatus, ctlOutput] = runControl(environment);
        EXPECT_EQ(ctlStatus, 0) << ctlOutput;
        EXPECT_THAT(ctlOutput, HasSubstr("connections"));
        const auto [clientStatus, clientOutput] = runClient(environment);
        EXPECT_EQ(clientStatus, 0) << "the client library does not find the machine: " << clientOutput;
        machine->signal(SIGTERM);
        EXPECT_EQ(machine->wait(15s), 0);
    }
}

TEST(SocketPlace, AFolderThereAlreadyThatIsNotTheUsersOwnIsRefusedByAllThree)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> make;
        std::string why;
    };
    // A folder of the user's with this mode.
    const auto folderWithMode = [](mode_t mode) {
        return [mode](const std::string& f, const std::string&) {
            ::mkdir(f.c_str(), 0);
            ::chmod(f.c_str(), mode);
        };
    };
    const std::vector<Case> cases {
        { "writable by others", folderWithMode(0777), "can be written by other users" },
        { "sticky and writable by others", folderWithMode(01777), "can be written by other users" },
        { "writable by the group", folderWithMode(0770), "can be written by other users" },
        { "a symbolic link to a folder of the user's own",
          [](const std::string& f, const std::string& elsewhere) {
              ::mkdir(elsewhere.c_str(), 0700);
              ::symlink(elsewhere.c_str(), f.c_str());
          },
          "is a symbolic link" },
        { "a file", [](const std::string& f, const std::string&) { std::ofstream(f) << "x"; }, "is not a folder" },
        { "another user's",
          [](const std::string& f, const std::string&) {
              ::mkdir(f.c_str(), 0700);
              (void)!::chown(f.c_str(), otheruser::kUid, otheruser::kGid);
          },
          "belongs to " + otheruser::described() + ", not to this user" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.why.find("belongs") == 0 && !otheruser::available())
            continue; // files of another user need root
        TempFolder temp;
        const std::string home = temp.path() + "/home";
        const std::string folder = home + "/.local/state/vqx-machine";
        std::filesystem::create_directories(home + "/.local/state");
        c.make(folder, temp.path() + "/elsewhere");
        const std::string refusal = "the socket folder " + folder + " " + c.why;
        const auto environment = environmentWith(home);

        auto machine = startMachine(temp, environment);
        EXPECT_EQ(machine->wait(15s), 1) << machine->output();
        EXPECT_THAT(machine->output(), HasSubstr("vqx-machine: no socket: " + refusal));
        const auto [ctlStatus, ctlOutput] = runControl(environment);
        EXPECT_EQ(ctlStatus, 2);
        EXPECT_THAT(ctlOutput, HasSubstr("vqx-machine ctl: no socket: " + refusal));
        const auto [clientStatus, clientOutput] = runClient(environment);
        EXPECT_EQ(clientStatus, 3) << "the client answers as with no machine";
        EXPECT_THAT(clientOutput, HasSubstr("No socket for the machine: " + refusal));
        if (c.why == "is a symbolic link")
            EXPECT_TRUE(std::filesystem::is_empty(temp.path() + "/elsewhere")) << "a socket was made through the link";
    }
}

// The machine makes the folders between the home folder and its socket's,
// never the home folder.
TEST(SocketPlace, TheMachineMakesNoHomeFolder)
{
    TempFolder temp;
    const std::string home = temp.path() + "/home";
    auto machine = startMachine(temp, environmentWith(home));
    EXPECT_EQ(machine->wait(15s), 1) << machine->output();
    EXPECT_THAT(machine->output(), HasSubstr("no socket: the socket folder " + home
                                             + "/.local/state/vqx-machine cannot be made: No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(home));
}

// A socket named on the command line: its folder may be writable by others
// only when it is sticky, as /tmp is, where nobody can remove or rename
// another user's file.
TEST(SocketPlace, ANamedSocketsFolderIsRefusedWhenOthersCanSwapTheSocketInIt)
{
    struct Case {
        mode_t mode;
        bool accepted;
    };
    for (const Case& c : { Case { 0700, true }, Case { 0755, true }, Case { 01777, true }, Case { 01770, true },
                           Case { 0777, false }, Case { 0770, false }, Case { 0730, false } }) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        TempFolder temp;
        const std::string folder = temp.path() + "/run";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string socketPath = folder + "/machine.sock";
        Process machine({ VQX_MACHINE_PROGRAM, "--socket", socketPath, "--extensions-dir", temp.path() + "/extensions",
                          "--cards", "0" },
                        {}, true);
        if (c.accepted) {
            EXPECT_TRUE(machine.waitForLine("listening on " + socketPath, 15s)) << machine.output();
            machine.signal(SIGTERM);
            EXPECT_EQ(machine.wait(15s), 0);
        } else {
            EXPECT_EQ(machine.wait(15s), 1) << machine.output();
            EXPECT_THAT(machine.output(), HasSubstr("the folder " + folder + " is writable by others"));
        }
    }
}
