// The machine's CPU per streaming card against its floor: one bare thread in
// a process of its own that wakes as often as a card transfers, at absolute
// deadlines, on the same scheduling class as the machine's clock thread.
// Rounds of streaming and rounds of the floor alternate, so that both meet
// the same moods of the computer, and each pair gives one ratio. Pinned,
// the machine's threads and the floor run on one CPU. The streaming rounds
// also show the longest time each card's completed indices stood still.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "BenchSupport.h"

namespace bench {

struct StreamSetup {
    unsigned cards = 1;
    uint64_t rate = 192000;
    double seconds = 1;  // each round's window
    unsigned rounds = 5; // of streaming, each followed by one of the floor
    int cpu = -1;        // pins the machine and the floor to this CPU (-1: not)
};

struct StreamFigures {
    StreamSetup setup;
    double transfersPerSecond = 0;       // per card, counted from the completed index
    double ringMilliseconds = 0;         // one ring at that rate
    double machineMicroseconds = 0;      // the machine's CPU per transfer (median of rounds)
    double floorMicroseconds = 0;        // the floor's CPU per wake (median of rounds)
    Spread ratio;                        // of each round's two figures
    bool machineRealTime = false;        // the machine's clock thread is on SCHED_FIFO
    bool floorRealTime = false;          // the floor thread got SCHED_FIFO
    double switchesPerTransfer = 0;      // the machine's context switches
    std::vector<double> longestStallMilliseconds; // per card, either completed index
    double longestPollGapMilliseconds = 0;        // how exact the stalls are
    bool failed = false;
};

// Streams `setup.cards` units of the machine at `setup.rate` (their completed
// indices watched from this process) in rounds against the floor's.
StreamFigures measureStreaming(pid_t machine, const StreamSetup& setup);

} // namespace bench
