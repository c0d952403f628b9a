// Who is at the other end of the machine's socket. The machine serves only
// processes of its own user (and root), and a client uses a machine only
// when it runs as the client's user or as root: another user who takes the
// socket's name first must not be sent the client's requests.
#pragma once

#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace machine::transport {

// Whether a process running as `uid` may be trusted at the other end: it
// runs as this process's user or as root.
bool isThisUserOrRoot(uid_t uid);

// The credentials of the process at the other end of a connected Unix
// socket, as they were when it connected or began to listen; nothing when
// they cannot be read.
std::optional<ucred> peerCredentials(int socket);

// The user as the account database names it, with the uid:
// "nobody (uid 65534)"; "uid N" when the database has no entry.
std::string describeUser(uid_t uid);

// Connects to the machine's socket, as connectTo does, and keeps the
// connection only when the process serving it runs as this user or as root
// (its credentials from when it began to listen). Otherwise -1 with errno
// EACCES and `*refusal` saying who serves the socket; on any other failure
// `*refusal` is left empty.
int connectToMachine(const std::string& path, std::string* refusal);

} // namespace machine::transport
