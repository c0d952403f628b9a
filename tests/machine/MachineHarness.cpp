/*
 * Starts the machine program and client programs as child processes for tests and talks to the
 * machine over its socket, with deadlines on the waits for output, exit and replies. Process
 * spawns a program with its standard output (and optionally standard error) on a pipe, then reads
 * it into a line buffer and a full transcript; wait keeps reading so the child never stalls on a
 * full pipe. TestMachine builds the machine's command line, launches it on a socket inside its
 * TempFolder and counts it ready once it prints "listening". control opens a fresh RawConnection
 * per command, sends a Control message and decodes the status, text and bytes of the reply. The
 * free functions build application bundles, sign files through the codesign program and read or
 * write whole files.
 */
#include "MachineHarness.h"

#include "Transport.h"
#include "Wire.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using machine::proto::MsgType;

namespace machinetest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so that poll with a past deadline returns at once; a negative timeout would make
// poll wait without limit.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// The condition is checked before the deadline, so a condition that already holds returns true
// even with a zero timeout; the last check may come up to 10 ms after the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

TempFolder::TempFolder()
{
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array; on failure
    // mPath stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/vqx-machine-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    mPath = made ? made : "";
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!mPath.empty())
        fs::remove_all(mPath, ec);
}

// ---- Process

SpawnVectors::SpawnVectors(const std::vector<std::string>& argv, const std::vector<std::string>& variables)
    : mArgStrings(argv)
{
    // The name is everything before the first '='; an entry without '=' counts as a whole name.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // Inherited entries survive only when no given variable has the same name; given PATH=/x, the
    // inherited PATH is dropped and PATH=/x is appended at the end.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::none_of(variables.begin(), variables.end(), [&](const auto& v) { return nameOf(v) == nameOf(*e); }))
            mEnvironment.emplace_back(*e);
    mEnvironment.insert(mEnvironment.end(), variables.begin(), variables.end());
    // Pointers are taken only once both string vectors are complete, since later growth could move
    // the characters; both arrays end with the null entry posix_spawn requires.
    for (auto& a : mArgStrings)
        mArgs.push_back(a.data());
    mArgs.push_back(nullptr);
    for (auto& e : mEnvironment)
        mEnvp.push_back(e.data());
    mEnvp.push_back(nullptr);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 bool withStandardError)
{
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 file action still
    // gives the child a copy of the write end as its output.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    // vectors must outlive the posix_spawn call, which reads through its pointers.
    const SpawnVectors vectors(argv, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (withStandardError)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path; on failure mPid stays -1, yet
    // mOut still gets the read end.
    if (posix_spawn(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp()) == 0)
        mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    mOut = pipeFds[0];
}

Process::~Process()
{
    // Kills and reaps a child whose end wait() never saw, so no process outlives the object.
    if (mPid > 0 && !mStatus) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0)
        ::close(mOut);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Complete buffered lines come first; a final fragment without a newline is never
        // returned, so "a\nb" yields "a" and then nothing, with "b" only in output().
        auto newline = mBuffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = mBuffer.substr(0, newline);
            mBuffer.erase(0, newline + 1);
            return line;
        }
        if (mOut < 0)
            return std::nullopt;
        pollfd p { mOut, POLLIN, 0 };
        // A timeout or poll error ends with nothing; a hang-up counts as ready and then read
        // reports the end.
        if (::poll(&p, 1, remainingMs(deadline)) <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(mOut, chunk, sizeof chunk);
        // On end of file or error the pipe is closed and the loop runs again, so lines already
        // buffered are still handed out.
        if (n <= 0) {
            ::close(mOut);
            mOut = -1;
            continue;
        }
        mBuffer.append(chunk, static_cast<size_t>(n));
        // mOutput keeps every byte read, including lines readLine already consumed.
        mOutput.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> Process::waitForLine(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // Each readLine gets only what remains of one deadline; lines without `text` are consumed and
    // survive only in output().
    while (auto line = readLine(std::chrono::milliseconds(remainingMs(deadline))))
        if (line->find(text) != std::string::npos)
            return line;
    return std::nullopt;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    // After reaping, the stored status is returned again; a program that never spawned returns
    // nothing.
    if (mStatus || mPid <= 0)
        return mStatus;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // exit(5) gives 5; death by SIGKILL (9) gives 137.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Reads with a zero timeout until nothing more is available.
            while (readLine(0ms)) { } // keep what it printed last
            return mStatus;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Reading keeps the child from blocking on a full pipe.
        readLine(5ms);
    }
}

void Process::signal(int sig)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (mPid > 0 && !mStatus)
        ::kill(mPid, sig);
}

// ---- RawConnection

RawConnection::RawConnection(const std::string& socketPath) : mSocket(machine::transport::connectTo(socketPath)) { }

RawConnection::~RawConnection()
{
    if (mSocket >= 0)
        ::close(mSocket);
}

bool RawConnection::closed() const
{
    // A zero-timeout poll; POLLRDHUP reports the peer's shutdown even when nothing is readable.
    pollfd p { mSocket, POLLRDHUP, 0 };
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool RawConnection::sendPacket(const std::vector<uint8_t>& packet)
{
    return machine::transport::sendPacket(mSocket, packet);
}

std::optional<machine::proto::Message> RawConnection::receiveReply(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p { mSocket, POLLIN, 0 };
        if (::poll(&p, 1, remainingMs(deadline)) <= 0)
            return std::nullopt;
        std::vector<uint8_t> packet;
        int fd = -1;
        bool truncated = false;
        // Any outcome other than a whole packet ends with nothing.
        if (machine::transport::receivePacket(mSocket, packet, machine::proto::kMaxMessageBytes, &fd, &truncated)
            != machine::transport::Received::Packet)
            return std::nullopt;
        // A descriptor passed with the packet is closed so it does not leak.
        if (fd >= 0)
            ::close(fd);
        machine::proto::Message m;
        // Truncated or undecodable packets and non-Reply messages such as events are dropped, and
        // polling resumes within the same deadline.
        if (!truncated && machine::proto::decodeMessage(packet.data(), packet.size(), m) && m.type() == MsgType::Reply)
            return m;
    }
}

std::optional<RawConnection::Reply> RawConnection::call(MsgType type, std::span<const uint8_t> payload)
{
    // Ids start at 1 and rise per call on this connection; a reply carrying another id, such as
    // one for an earlier call that timed out, yields nothing.
    uint32_t id = mNextId++;
    if (!sendPacket(machine::proto::encodeMessage(type, id, payload)))
        return std::nullopt;
    auto m = receiveReply();
    if (!m || m->header.requestId != id)
        return std::nullopt;
    machine::wire::Reader r(m->payload);
    Reply reply;
    reply.status = r.u32();
    // The first four bytes are the status and results hold the rest; a payload shorter than four
    // bytes leaves all of it in results.
    reply.results.assign(m->payload.begin() + (m->payload.size() >= 4 ? 4 : 0), m->payload.end());
    return reply;
}

// ---- TestMachine

TestMachine::TestMachine(const MachineSetup& setup)
    : mSocket(mFolder.path() + "/machine.sock"),
      mExtensions(setup.extensionsFolder.empty() ? mFolder.path() + "/extensions" : setup.extensionsFolder),
      mOptions(setup.options), mStandardError(setup.standardError)
{
    // mFolder is declared before mSocket and mExtensions, so its path exists when they are built
    // from it.
    launch(setup.cards, setup.activate);
}

TestMachine::~TestMachine()
{
    stop();
}

void TestMachine::launch(const std::vector<std::string>& cards, bool activate)
{
    // The machine's extra options go after the cards and activation arguments.
    std::vector<std::string> argv { VQX_MACHINE_PROGRAM, "--socket", mSocket, "--extensions-dir", mExtensions,
                                    "--cards", "0" };
    for (const auto& card : cards) {
        argv.push_back("--card");
        argv.push_back(card);
    }
    if (activate) {
        argv.push_back("--activate");
        argv.push_back(VQX_APP_BUNDLE);
    }
    argv.insert(argv.end(), mOptions.begin(), mOptions.end());
    mMachine = std::make_unique<Process>(argv, std::vector<std::string> {}, mStandardError);
    // Ready only when a line containing "listening" arrives within 15 s; earlier lines are
    // consumed.
    mReady = mMachine->waitForLine("listening", 15s).has_value();
}

void TestMachine::stop(int signal)
{
    if (!mMachine)
        return;
    mMachine->signal(signal);
    // After 15 s without an end the machine is killed; the Process destructor then reaps it.
    if (!mMachine->wait(15s))
        mMachine->signal(SIGKILL);
    mMachine.reset();
    mReady = false;
}

std::optional<int> TestMachine::end(int signal, std::chrono::milliseconds timeout)
{
    if (!mMachine)
        return std::nullopt;
    mMachine->signal(signal);
    auto status = mMachine->wait(timeout);
    // The Process is kept, so output() and a later stop still work after the status is known.
    mReady = mReady && !status;
    return status;
}

std::optional<std::string> TestMachine::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    return mMachine ? mMachine->waitForLine(text, timeout) : std::nullopt;
}

bool TestMachine::restart(const std::vector<std::string>& cards)
{
    // The old machine is stopped first so it no longer holds the socket; a restart never activates
    // the bundle.
    stop();
    launch(cards, false);
    return mReady;
}

TestMachine::ControlResult TestMachine::control(const std::string& command, const std::vector<std::string>& arguments)
{
    ControlResult result;
    // One connection per command, closed on return; if connecting or the call fails, status keeps
    // 0xFFFFFFFF.
    RawConnection connection(mSocket);
    machine::wire::Writer w;
    // Payload layout: the command string, a u32 argument count, then each argument string.
    w.string(command);
    w.u32(static_cast<uint32_t>(arguments.size()));
    for (const auto& a : arguments)
        w.string(a);
    auto reply = connection.call(MsgType::Control, w.data());
    if (!reply)
        return result;
    result.status = reply->status;
    // The results hold a string followed by a byte block.
    machine::wire::Reader r(reply->results);
    result.text = r.string();
    result.data = r.bytes();
    return result;
}

std::unique_ptr<Process> TestMachine::start(const std::string& client, const std::vector<std::string>& arguments,
                                            bool withStandardError)
{
    // A name starting with '/' is taken as a path; any other name is looked up in the clients
    // folder.
    std::vector<std::string> argv { client.front() == '/' ? client : std::string(VQX_CLIENTS_DIR) + "/" + client };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The socket variable replaces any inherited one of the same name.
    return std::make_unique<Process>(argv, std::vector<std::string> { "VQX_MACHINE_SOCKET=" + mSocket },
                                     withStandardError);
}

std::pair<int, std::string> TestMachine::run(const std::string& client, const std::vector<std::string>& arguments)
{
    auto process = start(client, arguments);
    // A client that has not ended within 30 s reports -1, and the Process destructor kills it.
    auto status = process->wait(30s);
    return { status.value_or(-1), process->output() };
}

std::vector<std::pair<std::string, int>> TestMachine::channelsAvailable()
{
    // Lines "unit <uid> max=<n> available=<n>".
    std::vector<std::pair<std::string, int>> units;
    std::istringstream lines(run("unit_probe", { "channels" }).second);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string unit, uid, max, available;
        // "unit VQX-16 max=16 available=12" yields ("VQX-16", 12); substr(10) skips "available=",
        // and lines of any other shape are skipped.
        if (words >> unit >> uid >> max >> available && unit == "unit" && available.rfind("available=", 0) == 0)
            units.emplace_back(uid, std::stoi(available.substr(10)));
    }
    return units;
}

bool TestMachine::streaming(int slot)
{
    // True only when the reply text is exactly "yes\n".
    return control("streaming", { std::to_string(slot) }).text == "yes\n";
}

std::string makeApplication(const std::string& folder, const std::string& name, const std::string& shortVersion,
                            const std::string& bundleVersion)
{
    const std::string dextName = std::string(VQX_DEXT_IDENTIFIER) + ".dext";
    fs::path built = fs::path(VQX_APP_BUNDLE) / "Contents/Library/SystemExtensions" / dextName;
    fs::path app = fs::path(folder) / (name + ".app");
    fs::path dext = app / "Contents/Library/SystemExtensions" / dextName;
    // Creates the .dext folder and every parent up to the new bundle.
    fs::create_directories(dext);
    fs::copy_file(built / VQX_DEXT_IDENTIFIER, dext / VQX_DEXT_IDENTIFIER, fs::copy_options::overwrite_existing);
    std::ifstream in(built / "Info.plist");
    std::stringstream text;
    text << in.rdbuf();
    std::string plist = text.str();
    // The string that follows a key.
    auto setValue = [&plist](const std::string& key, const std::string& value) {
        size_t at = plist.find("<key>" + key + "</key>");
        // Adding 8 skips "<string>"; with value "2",
        // "<key>CFBundleVersion</key><string>1</string>" becomes "...<string>2</string>".
        size_t start = plist.find("<string>", at) + 8;
        plist.replace(start, plist.find("</string>", start) - start, value);
    };
    setValue("CFBundleShortVersionString", shortVersion);
    setValue("CFBundleVersion", bundleVersion);
    // Only the copy's Info.plist is rewritten; the built bundle stays as it was.
    std::ofstream(dext / "Info.plist") << plist;
    return app.string();
}


std::string extensionExecutable(const std::string& application)
{
    return application + "/Contents/Library/SystemExtensions/" + VQX_DEXT_IDENTIFIER + ".dext/" + VQX_DEXT_IDENTIFIER;
}

std::string entitlementsList(const std::string& keys)
{
    // `keys` goes verbatim between the dict tags.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
        + keys + "\n</dict>\n</plist>\n";
}

namespace {

void runCodesign(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv { VQX_CODESIGN_PROGRAM };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process codesign(argv, {});
    // Only standard output is captured; a run still going after the default 20 s also compares
    // unequal to 0 and throws.
    if (codesign.wait() != 0)
        throw std::runtime_error("vqx-codesign failed: " + codesign.output());
}

} // namespace

void sign(const std::string& path, const std::string& keys)
{
    // The entitlements file lives in a temporary folder that is deleted when sign returns, after
    // codesign has ended.
    TempFolder folder;
    const std::string file = folder.path() + "/signed.entitlements";
    std::ofstream(file) << entitlementsList(keys);
    runCodesign({ "--entitlements", file, path });
}

void removeSignature(const std::string& path)
{
    runCodesign({ "--remove-signature", path });
}

std::string fileContents(const std::string& path)
{
    // Binary mode keeps the bytes unchanged.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // Truncation replaces any earlier content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string copyOfClient(const std::string& folder, const std::string& client, const std::string& name)
{
    const std::string copy = folder + "/" + name;
    // An existing copy of the same name is overwritten.
    fs::copy_file(std::string(VQX_CLIENTS_DIR) + "/" + client, copy, fs::copy_options::overwrite_existing);
    return copy;
}

} // namespace machinetest
