/*
 * Guards the two ways this process reaches the machine's socket, keeping their log lines from
 * repeating. One mutex covers both pieces of remembered state: the socket file that was last
 * refused, and the last reason no socket path was found. connectToMachine skips a socket file
 * whose identity matches the refused one. machineSocketPath logs a missing socket only when the
 * reason differs from the previous call.
 */
#include "MachineConnect.h"

#include "SocketPeer.h"
#include "SocketPlace.h"

#include <Foundation/NSObjCRuntime.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace iokit {

namespace {

// A socket file as it stands at its path: another file there, even of the
// same name, is another listener.
struct SocketFile {
    dev_t device;
    ino_t inode;
    timespec changed;

    // The change time is compared too, so a socket file whose owner or mode changes counts as new
    // and is tried again.
    bool operator==(const SocketFile& other) const
    {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec
            && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// lstat looks at the socket entry itself rather than following a symlink. A missing entry gives
// nullopt, which never matches a remembered refusal.
std::optional<SocketFile> socketFileAt(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return SocketFile { st.st_dev, st.st_ino, st.st_ctim };
}

std::mutex gMutex;
std::optional<SocketFile> gRefused; // the socket file last refused
std::string gNoPlace;               // why there was no socket, last told

} // namespace

int connectToMachine(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gMutex);
    const std::optional<SocketFile> file = socketFileAt(path);
    if (file && file == gRefused) {
        errno = EACCES;
        return -1;
    }
    std::string refusal;
    const int socket = machine::transport::connectToMachine(path, &refusal);
    // A failure with no refusal text is left to the caller's errno and is not remembered.
    if (socket >= 0 || refusal.empty())
        return socket;
    NSLog(CFSTR("Refusing the machine's socket: %s."), refusal.c_str());
    // If lstat had failed, this stores nullopt, which clears the memory, so the next call tries to
    // connect again.
    gRefused = file;
    errno = EACCES;
    return -1;
}

std::string machineSocketPath()
{
    using machine::transport::MissingFolder;
    const machine::transport::SocketPlace place = machine::transport::defaultSocketPlace(MissingFolder::Leave);
    std::lock_guard<std::mutex> lock(gMutex);
    // Every result's reason is stored, so the same reason is logged again after any different
    // result in between.
    if (place.path.empty() && place.refusal != gNoPlace)
        NSLog(CFSTR("No socket for the machine: %s."), place.refusal.c_str());
    gNoPlace = place.refusal;
    return place.path;
}

} // namespace iokit
