// What the driver benchmark's parts share: a private machine to measure, the
// CPU and wake-ups of a process, real-time scheduling where the system allows
// it, and busy processes that load every core.
#pragma once

#include <IOKit/IOKitLib.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ClockWake.h"
#include "RealTimeScheduling.h"

namespace bench {

// A vqx-machine started for the benchmark alone: its own socket and
// extensions folder in a temporary folder, N plain 16-channel cards and the
// driver extension activated from the application bundle. Ended (and its
// folder removed) when destroyed. VQX_MACHINE_SOCKET points this process's
// I/O Kit link at it, so it must start before the first I/O Kit call.
class BenchMachine {
public:
    BenchMachine(const std::string& program, const std::string& bundle, unsigned cards);
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& socketPath() const { return mSocket; }

private:
    std::string mFolder;
    std::string mSocket;
    pid_t mPid = -1;
};

// Nanoseconds of CPU that process `pid` has used, all its threads together.
uint64_t processCpuNanoseconds(pid_t pid);
// The thread ids of process `pid`.
std::vector<pid_t> threadsOf(pid_t pid);
// The fields of a thread's /proc stat line after its name (field 3 first).
std::vector<std::string> taskStatFields(pid_t pid, pid_t tid);
// The sum of numbers of a thread's /proc status, read once
// ("voluntary_ctxt_switches"; a missing one counts 0).
uint64_t taskStatusSum(pid_t pid, pid_t tid, std::initializer_list<const char*> keys);
// Voluntary and involuntary context switches of every thread of `pid`.
uint64_t contextSwitches(pid_t pid);
// Whether a thread of `pid` runs on SCHED_FIFO at `priority`.
bool hasRealTimeThread(pid_t pid, int priority);

// The platform's own: sim::monotonicNanoseconds, sim::useRealTimeScheduling.
using sim::monotonicNanoseconds;
using sim::useRealTimeScheduling;

// One busy process per core at normal priority while it lives: other
// programs keeping the computer busy, each in a session of its own. Not
// threads of this process (nor children in its session): with the kernel's
// autogroups the benchmark's threads would then share one group's CPU with
// every busy one, which measures the scheduler's grouping, not the machine.
class CpuLoad {
public:
    CpuLoad();
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    unsigned processes() const { return unsigned(mProcesses.size()); }

private:
    std::vector<pid_t> mProcesses;
};

// The host's 1-minute load average; 0 when it cannot be read.
double loadAverage();

// The host's load besides the benchmark's own busy processes, for telling
// whether a time measure can be judged.
struct HostLoad {
    unsigned ownBusy = 0; // the busy processes the benchmark runs now
    double before = 0;    // the load average read before they started
};

// Whether the host is too busy to judge a time measure: when its load
// besides the benchmark's (the load average less `ownBusy`, but no less than
// `before`, since the average takes a minute to show the busy processes)
// exceeds its cores, both sides of a ratio mostly wait for a CPU and the
// ratio says little. Empty when it is not; else a note that says so, with
// the load and the cores.
std::string busyHostNote(const HostLoad& host);

// The audio user client of the first unit the machine serves, waiting up to
// `seconds` for the driver to publish it; 0 when none opens.
io_connect_t openFirstUnit(double seconds = 10);

// The middle of a set of samples (sorted in place).
double median(std::vector<double>& samples);

// The least, middle and greatest of a set of samples.
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> samples);

} // namespace bench
