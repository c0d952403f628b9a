// Finding a machine again after the one a process talked to went away.
#pragma once

#include <string>

namespace iokit {

// Waits until a machine accepts a connection on the socket `path`, and
// returns the connected socket.
//
// It watches the socket's folder (inotify) and tries to connect whenever an
// entry of the socket's name is created, moved in or changes, so it costs
// nothing while no machine comes and answers at once when one does. A
// machine binds its socket a moment before it listens, and the socket of a
// machine that was killed stays behind; so a refused try is repeated at
// short intervals for a while (kRefusedRetries), then the watch takes over
// again. A socket served by a process of another user counts as no machine
// (MachineConnect.h): the watch waits for the socket to change. Where the
// folder cannot be watched (it is missing, or inotify is refused) it tries
// once a second until it can be.
int waitForMachine(const std::string& path);

} // namespace iokit
