/*
 * Starts a private machine process and waits until its log says it is listening, then ends it and
 * removes its temporary folder when destroyed. Reads /proc to get a process's thread ids, each
 * thread's stat fields and status counters, and builds CPU time, context switch and real-time
 * checks on top of those. Starts busy processes that load every core, and opens the machine's
 * first unit. Also judges the host's load and summarizes samples. The machine must be constructed
 * before openFirstUnit, since only its constructor sets the socket variable.
 */
#include "BenchSupport.h"

#include "VQXUserClientInterface.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

BenchMachine::BenchMachine(const std::string& program, const std::string& bundle, unsigned cards)
{
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char folder[] = "/tmp/vqx-bench-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("no temporary folder");
    mFolder = folder;
    mSocket = mFolder + "/machine.sock";
    std::string log = mFolder + "/machine.log";
    std::string cardCount = std::to_string(cards);
    std::string extensions = mFolder + "/extensions";

    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // The child's stdout and stderr go to the log, which the parent polls for "listening" and
        // quotes if the child ends early.
        FILE* out = freopen(log.c_str(), "w", stdout);
        if (out)
            dup2(fileno(out), STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "--socket", mSocket.c_str(), "--cards", cardCount.c_str(),
              "--extensions-dir", extensions.c_str(), "--activate", bundle.c_str(), (char*)nullptr);
        // Reached only when execl fails; _exit skips the atexit handlers and stream flushes copied
        // from the parent.
        _exit(127);
    }
    // Set in the parent only, once the child exists, so later I/O Kit calls in this process reach
    // this machine.
    setenv("VQX_MACHINE_SOCKET", mSocket.c_str(), 1);
    // 400 polls of 25 ms give the machine about ten seconds to start listening.
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("listening") != std::string::npos)
            return;
        int status = 0;
        // A child that has already exited is reaped here, and its log text goes into the
        // exception.
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            throw std::runtime_error("the machine ended: " + text.str());
        }
        usleep(25000);
    }
    throw std::runtime_error("the machine is not listening");
}

BenchMachine::~BenchMachine()
{
    // SIGTERM first, then up to 100 polls of 50 ms (five seconds) before SIGKILL and a blocking
    // wait.
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(mPid, &status, WNOHANG) == 0; ++i)
            usleep(50000);
        if (waitpid(mPid, &status, WNOHANG) == 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
    }
    std::string command = "rm -rf '" + mFolder + "'";
    // The result is ignored; removing the folder is best effort.
    if (std::system(command.c_str()) != 0) { }
}

uint64_t processCpuNanoseconds(pid_t pid)
{
    clockid_t clock;
    timespec ts {};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    // Example: 2 s and 5 ns of CPU give 2000000005; 0 also stands for an unreadable clock.
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return threads;
    // Every entry except "." and ".." is a numeric thread id.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            threads.push_back(pid_t(std::strtol(entry->d_name, nullptr, 10)));
    closedir(dir);
    return threads;
}

namespace {
std::string taskFile(pid_t pid, pid_t tid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
}
} // namespace

std::vector<std::string> taskStatFields(pid_t pid, pid_t tid)
{
    std::ifstream in(taskFile(pid, tid, "stat"));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> values;
    // The name is in parentheses and may itself hold ")" or spaces, so the last ")" marks its end.
    size_t name = stat.rfind(')');
    // name + 2 skips ") ", so values[0] is field 3, the state.
    if (name == std::string::npos || name + 2 > stat.size())
        return values;
    // The name may hold spaces; the fields after it are numbered from 3.
    std::istringstream fields(stat.substr(name + 2));
    for (std::string field; fields >> field;)
        values.push_back(field);
    return values;
}

uint64_t taskStatusSum(pid_t pid, pid_t tid, std::initializer_list<const char*> keys)
{
    std::ifstream status(taskFile(pid, tid, "status"));
    uint64_t sum = 0;
    for (std::string line; std::getline(status, line);)
        for (const char* key : keys) {
            const size_t length = std::strlen(key);
            // The ':' check keeps a key from matching a longer key that starts with it; strtoull
            // skips the whitespace after the colon.
            if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
                sum += std::strtoull(line.c_str() + length + 1, nullptr, 10);
        }
    return sum;
}

uint64_t contextSwitches(pid_t pid)
{
    uint64_t total = 0;
    for (pid_t tid : threadsOf(pid))
        total += taskStatusSum(pid, tid, { "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches" });
    return total;
}

bool hasRealTimeThread(pid_t pid, int priority)
{
    for (pid_t tid : threadsOf(pid)) {
        // rt_priority is field 40, policy 41.
        const std::vector<std::string> values = taskStatFields(pid, tid);
        // Field n is at index n - 3, so rt_priority is at index 37 and policy at index 38; size >
        // 38 makes sure both exist.
        if (values.size() > 38 && std::stoi(values[37]) == priority && std::stoi(values[38]) == SCHED_FIFO)
            return true;
    }
    return false;
}

CpuLoad::CpuLoad()
{
    // hardware_concurrency may return 0, so at least one process is started.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const pid_t benchmark = getpid();
    for (unsigned i = 0; i < cores; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // Never outlives the benchmark, also one that ended before this line.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the benchmark ended before prctl, this child has been reparented and getppid no
            // longer matches.
            if (getppid() != benchmark)
                _exit(0);
            // A session of its own, as another program has: the kernel's
            // autogroups then share the CPU between this benchmark and the
            // busy ones, not among all their threads as one group.
            setsid();
            // volatile keeps the compiler from removing the endless loop.
            for (volatile uint64_t spin = 0;; spin = spin + 1) { }
        }
        // Failed forks are skipped, so processes() can be less than the core count.
        if (pid > 0)
            mProcesses.push_back(pid);
    }
}

CpuLoad::~CpuLoad()
{
    // All are killed before any is reaped, so none keeps spinning while another is waited for.
    for (pid_t pid : mProcesses)
        kill(pid, SIGKILL);
    for (pid_t pid : mProcesses)
        waitpid(pid, nullptr, 0);
}

io_connect_t openFirstUnit(double seconds)
{
    // Polls every 50 ms, so seconds = 10 gives 200 attempts.
    for (int attempt = 0; attempt < int(seconds * 20); ++attempt) {
        io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName));
        if (service) {
            io_connect_t connection = 0;
            kern_return_t kr = IOServiceOpen(service, mach_task_self(), kUserClientType_Audio, &connection);
            IOObjectRelease(service);
            // Once the service is found, a failed open returns 0 at once, without another attempt.
            return kr == KERN_SUCCESS ? connection : 0;
        }
        usleep(50000);
    }
    return 0;
}

double loadAverage()
{
    double load[1] = { 0 };
    // getloadavg returns how many samples it filled; anything but 1 gives 0.
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

std::string busyHostNote(const HostLoad& host)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Example: 8 cores, load 12, 8 busy processes and 3 before give max(4, 3) = 4, which is at
    // most 8, so the note is empty.
    const double besides = std::max(loadAverage() - host.ownBusy, host.before);
    if (besides <= cores)
        return {};
    char note[160];
    std::snprintf(note, sizeof note, "the host is too busy to judge it: load %.1f on %u cores", besides, cores);
    std::string text = note;
    if (host.ownBusy > 0)
        text += ", besides the benchmark's " + std::to_string(host.ownBusy) + " busy processes";
    return text;
}

double median(std::vector<double>& samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // With an even count this is the upper of the two middle values, e.g. index 2 of 4.
    return samples[samples.size() / 2];
}

Spread spreadOf(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    double middle = median(samples); // sorts
    return { samples.front(), middle, samples.back() };
}

} // namespace bench
