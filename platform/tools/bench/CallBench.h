// One external-method call from this process against its floor: a bare
// SOCK_SEQPACKET ping-pong between two processes with packets of the same
// sizes as the call's request and reply.
#pragma once

#include <IOKit/IOKitLib.h>

namespace bench {

struct CallFigures {
    double callMicroseconds = 0;  // median round trip of one call
    double floorMicroseconds = 0; // median round trip of the ping-pong
    unsigned rounds = 0;
    bool failed = false;
};

// Calls the audio client's register read (selector 14) `rounds` times on
// `connection`, then times the ping-pong as often.
CallFigures measureCall(io_connect_t connection, unsigned rounds);

} // namespace bench
