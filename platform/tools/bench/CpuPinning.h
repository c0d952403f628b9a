// Processes and threads held on one CPU, so that what they cost is paid on
// that CPU alone: the CPU time they use then depends on the work they do,
// not on how the scheduler spreads and wakes them.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <utility>
#include <vector>

namespace bench {

// Every thread of some processes on one CPU while this lives.
class PinnedToOneCpu {
public:
    // Pins every thread of `processes` to `cpu`. When this is destroyed each
    // gets its earlier CPU set back; a thread started meanwhile (which
    // inherited the one CPU) gets the CPUs this program may use.
    PinnedToOneCpu(const std::vector<pid_t>& processes, int cpu);
    ~PinnedToOneCpu();
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

    // False when some thread could not be pinned.
    bool pinned() const { return mPinned; }

private:
    std::vector<pid_t> mProcesses;
    std::vector<std::pair<pid_t, cpu_set_t>> mEarlier; // thread id, its CPU set before
    bool mPinned = true;
};

// Where each thread of a process last ran, and how often it has slept.
struct ThreadRun {
    pid_t thread;
    int cpu;
    unsigned long long sleeps; // voluntary context switches
};
std::vector<ThreadRun> threadRuns(pid_t process);
// The CPU of the thread that has slept most often since `before` was taken
// (-1 when none has): the thread that answers the calls made meanwhile.
int busiestThreadCpu(const std::vector<ThreadRun>& before, const std::vector<ThreadRun>& after);

// The last CPU this program may use: the one the pinned figures use.
int lastAllowedCpu();
// Holds the calling thread on `cpu`.
void pinCallingThread(int cpu);
// Keeps the calling thread off `cpu` (when there is another to go to).
void avoidCpu(int cpu);

} // namespace bench
