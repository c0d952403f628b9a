// One external-method call from this process against its floor: a bare
// SOCK_SEQPACKET ping-pong with a process of its own, with packets of the
// same sizes as the call's request and reply, its echoing thread on the
// scheduling class of the machine's session threads.
#pragma once

#include <IOKit/IOKitLib.h>

#include <sys/types.h>

#include <vector>

namespace bench {

// Wall-clock round trips in interleaved rounds: each round times a batch of
// calls and a batch of ping-pongs one after the other, so that both meet the
// same mood of the machine, and compares their medians.
struct CallRounds {
    std::vector<double> ratios;   // per round: the call's median over the floor's
    double callMicroseconds = 0;  // median of the rounds' call medians
    double floorMicroseconds = 0; // median of the rounds' floor medians
    unsigned roundTripsPerBatch = 0;
    int answeringCpu = -1;        // where the session thread, and then the echoing one, last ran (-1: unknown)
    bool failed = false;
};

// `rounds` rounds of `roundTripsPerBatch` calls of the audio client's
// register read (selector 14, BAR 0 offset 0) on `connection` and as many
// ping-pongs.
CallRounds measureCallRounds(io_connect_t connection, pid_t machine, unsigned rounds, unsigned roundTripsPerBatch);

// CPU time of both processes per round trip, with every thread of this
// process, the machine and the ping-pong's echoing process on one CPU:
// what the work costs, whatever the machine's load.
struct PinnedCallCpu {
    double callMicroseconds = 0;  // this process and the machine, per call
    double floorMicroseconds = 0; // this process and the echoing process, per ping-pong
    int cpu = -1;
    bool echoRealTime = false;    // the echoing thread got SCHED_FIFO, as the session threads try to
    bool failed = false;
};

PinnedCallCpu measurePinnedCallCpu(io_connect_t connection, pid_t machine, unsigned roundTrips);

} // namespace bench
