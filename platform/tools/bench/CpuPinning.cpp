#include "CpuPinning.h"

#include "BenchSupport.h"

namespace bench {

PinnedToOneCpu::PinnedToOneCpu(const std::vector<pid_t>& processes, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (pid_t process : processes) {
        std::vector<pid_t> threads = threadsOf(process);
        if (threads.empty())
            mPinned = false;
        for (pid_t thread : threads) {
            cpu_set_t earlier;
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
    for (auto& [thread, earlier] : mEarlier)
        sched_setaffinity(thread, sizeof earlier, &earlier); // a thread that has ended meanwhile is gone
}

} // namespace bench
