// Connecting the process to a machine, for the first link and for every
// later one.
#pragma once

#include <string>

namespace iokit {

// Connects to the machine's socket `path` when the process serving it runs
// as this user or as root (machine::transport::connectToMachine); -1 with
// errno set otherwise. A refused socket counts as no machine: it is told
// once, in one line on standard error, and is not connected to again while
// the same socket file stays in place, so a refused listener that accepts
// nothing cannot fill its queue with this process's tries and stall it.
int connectToMachine(const std::string& path);

// The machine's socket for this process (machine::transport::
// defaultSocketPlace); empty when there is none, which is told in one line
// on standard error, again only when the reason changes.
std::string machineSocketPath();

} // namespace iokit
