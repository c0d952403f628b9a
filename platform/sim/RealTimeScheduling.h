// Real-time scheduling for the platform's own time-critical threads (the
// clock that fires the cards' transfers, the dispatch queues), so that busy
// ordinary threads on a loaded computer cannot hold them off.
#pragma once

namespace sim {

// Clock thread above queue threads above every ordinary thread.
constexpr int kClockThreadPriority = 20;
// Dispatch queue threads, and the machine's session threads, which run the
// queues' blocks inline when the queues are idle.
constexpr int kQueueThreadPriority = 10;

// Puts the calling thread on SCHED_FIFO at `priority` (1-99). Where the
// system refuses (no privilege), the thread stays as it was, silently, and
// the answer is false.
bool useRealTimeScheduling(int priority);

} // namespace sim
