// Every thread of some processes on one CPU while a PinnedToOneCpu lives,
// so that a round trip between them is paid for on that CPU alone: the
// CPU time both processes use then depends on the work they do, not on how
// the scheduler spreads and wakes them.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <utility>
#include <vector>

namespace bench {

class PinnedToOneCpu {
public:
    // Pins every thread of `processes` to `cpu`; each gets its earlier CPU
    // set back when this is destroyed.
    PinnedToOneCpu(const std::vector<pid_t>& processes, int cpu);
    ~PinnedToOneCpu();
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

    // False when some thread could not be pinned.
    bool pinned() const { return mPinned; }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> mEarlier; // thread id, its CPU set before
    bool mPinned = true;
};

} // namespace bench
