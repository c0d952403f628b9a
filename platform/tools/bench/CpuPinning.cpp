/*
 * Pins every thread of chosen processes to one CPU for the life of a PinnedToOneCpu and gives each
 * thread its earlier affinity back on destruction. The CPUs allowed at startup are captured once
 * and kept, so that pinning the calling thread does not shrink them. threadRuns records each
 * thread's last CPU and voluntary switch count, and busiestThreadCpu compares two such records to
 * find where the most-waking thread ran. The remaining functions pin the calling thread or keep it
 * off one CPU.
 */
#include "CpuPinning.h"

#include "BenchSupport.h"

#include <algorithm>
#include <string>

namespace bench {

namespace {

// The CPUs this program could use when it started.
cpu_set_t allowedCpus()
{
    // A function-local static, filled on the first call only; if the mask cannot be read, CPU 0
    // alone is used.
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            CPU_SET(0, &set);
        return set;
    }();
    return allowed;
}

cpu_set_t onlyCpu(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

} // namespace

PinnedToOneCpu::PinnedToOneCpu(const std::vector<pid_t>& processes, int cpu) : mProcesses(processes)
{
    allowedCpus(); // taken before this thread may be pinned itself
    const cpu_set_t one = onlyCpu(cpu);
    for (pid_t process : processes) {
        std::vector<pid_t> threads = threadsOf(process);
        // A process whose threads cannot be listed, for example one that has ended, counts as not
        // pinned.
        if (threads.empty())
            mPinned = false;
        for (pid_t thread : threads) {
            cpu_set_t earlier;
            // The earlier mask is read first so the destructor can restore it; a thread that fails
            // is not recorded.
            if (sched_getaffinity(thread, sizeof earlier, &earlier) != 0
                || sched_setaffinity(thread, sizeof one, &one) != 0) {
                mPinned = false;
                continue;
            }
            mEarlier.emplace_back(thread, earlier);
        }
    }
}

PinnedToOneCpu::~PinnedToOneCpu()
{
    const cpu_set_t allowed = allowedCpus();
    for (pid_t process : mProcesses) {
        for (pid_t thread : threadsOf(process)) {
            auto known = std::find_if(mEarlier.begin(), mEarlier.end(),
                                      [&](const auto& entry) { return entry.first == thread; });
            // Threads that started after pinning have no record and get the startup mask instead.
            const cpu_set_t& set = known != mEarlier.end() ? known->second : allowed;
            sched_setaffinity(thread, sizeof set, &set); // a thread that has ended meanwhile is gone
        }
    }
}

std::vector<ThreadRun> threadRuns(pid_t process)
{
    std::vector<ThreadRun> runs;
    for (pid_t thread : threadsOf(process)) {
        const std::vector<std::string> fields = taskStatFields(process, thread);
        // Field 39 is at index 36, since values begin at field 3.
        if (fields.size() > 36) // the CPU last run on is field 39
            runs.push_back({ thread, std::stoi(fields[36]),
                             taskStatusSum(process, thread, { "voluntary_ctxt_switches" }) });
    }
    return runs;
}

int busiestThreadCpu(const std::vector<ThreadRun>& before, const std::vector<ThreadRun>& after)
{
    int cpu = -1;
    unsigned long long most = 0;
    for (const ThreadRun& now : after) {
        auto earlier = std::find_if(before.begin(), before.end(), [&](const ThreadRun& r) { return r.thread == now.thread; });
        // A thread missing from before counts all of its voluntary switches as new.
        const unsigned long long slept = now.sleeps - (earlier != before.end() ? earlier->sleeps : 0);
        // Strictly greater, so the first thread wins a tie, and the result stays -1 when no thread
        // slept.
        if (slept > most) {
            most = slept;
            cpu = now.cpu;
        }
    }
    return cpu;
}

int lastAllowedCpu()
{
    cpu_set_t set = allowedCpus();
    // Searches down from the top, returning the highest-numbered allowed CPU.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

void pinCallingThread(int cpu)
{
    cpu_set_t one = onlyCpu(cpu);
    sched_setaffinity(0, sizeof one, &one);
}

void avoidCpu(int cpu)
{
    cpu_set_t set = allowedCpus();
    CPU_CLR(cpu, &set);
    // If cpu was the only allowed CPU, the affinity is left as it is rather than set to empty.
    if (CPU_COUNT(&set) > 0)
        sched_setaffinity(0, sizeof set, &set);
}

} // namespace bench
