// Runs a private machine for a test (its own socket and extensions folder in
// a fresh temporary folder) and the client programs that talk to it, each a
// separate process. Every wait is bounded.
#pragma once

#include "Messages.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace machinetest {

using namespace std::chrono_literals;

// Waits until `condition` holds, checking every few milliseconds.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// A program's arguments and environment as posix_spawn takes them: the
// inherited environment with the given variables in place of those of the
// same name. Keep it alive for the spawn call.
class SpawnVectors {
public:
    SpawnVectors(const std::vector<std::string>& argv, const std::vector<std::string>& variables);
    char* const* argv() const { return mArgs.data(); }
    char* const* envp() const { return mEnvp.data(); }

private:
    std::vector<std::string> mArgStrings;
    std::vector<std::string> mEnvironment;
    std::vector<char*> mArgs;
    std::vector<char*> mEnvp;
};

// A child process with its standard output read line by line.
class Process {
public:
    // Reads the program's standard output, and its standard error too when
    // `withStandardError` is set.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            bool withStandardError = false);
    ~Process();

    // The next line, without its newline; nothing at the timeout or at the end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
    // Reads lines until one contains `text`; nothing at the timeout.
    std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds timeout = 10s);
    // The exit status (128 + signal when killed); nothing at the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
    void signal(int sig);
    pid_t pid() const { return mPid; }
    // Everything read so far.
    const std::string& output() const { return mOutput; }

private:
    int mPid = -1;
    int mOut = -1;
    std::string mBuffer;
    std::string mOutput;
    std::optional<int> mStatus;
};

// A plain connection to the machine's socket, for control commands and for
// sending whatever packets a test wants.
class RawConnection {
public:
    explicit RawConnection(const std::string& socketPath);
    ~RawConnection();
    bool connected() const { return mSocket >= 0; }
    // Whether the machine has closed the connection (looked at now, without waiting).
    bool closed() const;

    bool sendPacket(const std::vector<uint8_t>& packet);
    // The next reply (events are skipped); nothing at the timeout.
    std::optional<machine::proto::Message> receiveReply(std::chrono::milliseconds timeout = 10s);

    struct Reply {
        uint32_t status = 0;
        std::vector<uint8_t> results;
    };
    std::optional<Reply> call(machine::proto::MsgType type, std::span<const uint8_t> payload);

private:
    int mSocket = -1;
    uint32_t mNextId = 1;
};

struct MachineSetup {
    MachineSetup(std::vector<std::string> cardSpecs = { "16" }, bool activateAtStart = true, std::string folder = {},
                 std::vector<std::string> machineOptions = {})
        : cards(std::move(cardSpecs)), activate(activateAtStart), extensionsFolder(std::move(folder)),
          options(std::move(machineOptions))
    {
    }
    std::vector<std::string> cards;
    bool activate;                // the build's application bundle, at start
    std::string extensionsFolder; // default: a private one
    std::vector<std::string> options; // more of the machine's options, e.g. "--require-approval"
    bool standardError = false;       // the machine's output holds its standard error too
};

class TestMachine {
public:
    explicit TestMachine(const MachineSetup& setup = {});
    ~TestMachine();
    bool running() const { return mReady; }
    // The machine's process id; -1 while none runs.
    pid_t pid() const { return mMachine ? mMachine->pid() : -1; }

    const std::string& folder() const { return mFolder.path(); }
    const std::string& socketPath() const { return mSocket; }
    const std::string& extensionsFolder() const { return mExtensions; }

    struct ControlResult {
        uint32_t status = 0xFFFFFFFF;
        std::string text;
        std::vector<uint8_t> data;
    };
    ControlResult control(const std::string& command, const std::vector<std::string>& arguments = {});

    // Starts one of the example client programs (or, given a path, any
    // program) against this machine.
    std::unique_ptr<Process> start(const std::string& client, const std::vector<std::string>& arguments = {},
                                   bool withStandardError = false);
    // Runs a client to its end; its exit status and output.
    std::pair<int, std::string> run(const std::string& client, const std::vector<std::string>& arguments = {});

    // "unit_probe channels" as (device UID, available) pairs.
    std::vector<std::pair<std::string, int>> channelsAvailable();
    bool streaming(int slot);

    // Ends the machine with `signal` and waits for it.
    void stop(int signal = SIGTERM);
    // Sends `signal` and waits up to `timeout` for the machine to end: its
    // exit status, or nothing while it still runs (stop() then kills it).
    std::optional<int> end(int signal, std::chrono::milliseconds timeout);
    // Reads the machine's output until a line holds `text`; nothing at the timeout.
    std::optional<std::string> waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
    // What the machine has printed so far.
    std::string output() const { return mMachine ? mMachine->output() : std::string(); }
    // After stop: starts a machine again on the same socket, extensions
    // folder (so installed extensions load again) and options, with these cards.
    bool restart(const std::vector<std::string>& cards);

private:
    void launch(const std::vector<std::string>& cards, bool activate);

    TempFolder mFolder;
    std::string mSocket;
    std::string mExtensions;
    std::vector<std::string> mOptions; // the machine's further options, kept for a restart
    bool mStandardError = false;
    std::unique_ptr<Process> mMachine;
    bool mReady = false;
};

// An application bundle holding a copy of the built driver extension with
// the given versions in its Info.plist; returns the bundle's path.
std::string makeApplication(const std::string& folder, const std::string& name, const std::string& shortVersion,
                            const std::string& bundleVersion);
// The driver module inside such an application bundle.
std::string extensionExecutable(const std::string& application);

// Signatures (vqx-codesign): an entitlements property list holding `keys`
// (the XML of its dictionary's entries), a file signed with it, a file
// without a signature, and a copy of an example client in `folder`.
std::string entitlementsList(const std::string& keys);
void sign(const std::string& path, const std::string& keys);
void removeSignature(const std::string& path);
std::string copyOfClient(const std::string& folder, const std::string& client, const std::string& name);

// A whole file's bytes (empty when it cannot be read), and a file written
// anew with `bytes`.
std::string fileContents(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Whether a program's output holds `text`.
inline bool has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

} // namespace machinetest
