// Where the machine's socket is when none is named: one place, and one rule
// for it, for the machine, `vqx-machine ctl` and the client library alike.
#pragma once

#include <string>
#include <sys/types.h>

namespace machine::transport {

constexpr const char* kSocketEnvironmentVariable = "VQX_MACHINE_SOCKET";

struct SocketPlace {
    std::string path;    // empty when there is none
    std::string refusal; // then why
};

// Whether the default folder is made when it is missing: the machine, which
// serves the socket, makes it; a client finds no machine there until then.
enum class MissingFolder { Make, Leave };

// The socket: $VQX_MACHINE_SOCKET when set; else vqx-machine.sock in
// $XDG_RUNTIME_DIR; else vqx-machine.sock in the user's own folder
// $XDG_STATE_HOME/vqx-machine (~/.local/state/vqx-machine), which only the
// user can make. That folder, and any missing folder between it and the
// home folder, is made with mode 0700 as `missing` says; one that is there
// is taken only when it is the user's own (whyNotOwnFolder), else there is
// no socket and `refusal` says why.
SocketPlace defaultSocketPlace(MissingFolder missing);

// Why `folder` is not a folder of `user`'s own: it must be a real folder
// (not a symbolic link) that belongs to `user` and that nobody else may
// write in, sticky or not. Empty when it is.
std::string whyNotOwnFolder(const std::string& folder, uid_t user);

} // namespace machine::transport
