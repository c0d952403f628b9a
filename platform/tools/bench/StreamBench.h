// The machine's CPU per streaming card against its floor, one bare thread
// in a process of its own that wakes as often as a card transfers, at
// absolute deadlines, over the same window (so both see the same load), and
// the longest time each card's completed indices stood still.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

struct StreamFigures {
    unsigned cards = 0;
    double transfersPerSecond = 0;    // per card, counted from the completed index
    double ringMilliseconds = 0;      // one ring at that rate
    double cpuPercentPerCard = 0;     // the machine's, of one core
    double floorCpuPercent = 0;       // the floor's, of one core
    bool floorRealTime = false;       // the floor thread got SCHED_FIFO
    double switchesPerTransfer = 0;   // the machine's context switches
    std::vector<double> longestStallMilliseconds; // per card, either completed index
    double longestPollGapMilliseconds = 0;        // how exact the stalls are
    bool failed = false;
};

// Streams `cards` units of the machine at `rate` (their completed indices
// watched from this process) and measures the machine over `seconds`.
StreamFigures measureStreaming(pid_t machine, unsigned cards, uint64_t rate, double seconds);

} // namespace bench
