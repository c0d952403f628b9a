#include "SocketPlace.h"

#include "SocketPeer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace machine::transport {

namespace {

constexpr const char* kSocketName = "vqx-machine.sock";

// An environment variable naming a folder; the XDG rules ignore a relative one.
std::string absoluteFolder(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder()
{
    if (std::string home = absoluteFolder("HOME"); !home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// Makes `folder` and every missing folder between it and `base` with mode
// 0700 (as the XDG rules ask), never `base` (the home folder) or above.
// Folders that are there already are left as they are. The error of making
// `folder`; 0 when it was made or was there.
int makeFoldersBelow(const std::string& base, const std::string& folder)
{
    for (size_t slash = folder.find('/', base.size() + 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
        (void)::mkdir(folder.substr(0, slash).c_str(), 0700);
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

} // namespace

std::string whyNotOwnFolder(const std::string& folder, uid_t user)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return folder + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != user)
        return folder + " belongs to " + describeUser(st.st_uid) + ", not to this user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder + " can be written by other users";
    return {};
}

SocketPlace defaultSocketPlace(MissingFolder missing)
{
    if (const char* named = std::getenv(kSocketEnvironmentVariable); named && *named)
        return { named, {} };
    if (std::string runtime = absoluteFolder("XDG_RUNTIME_DIR"); !runtime.empty())
        return { runtime + "/" + kSocketName, {} };

    // The folders are made below the home folder, or below the state home's
    // parent, never above.
    std::string state = absoluteFolder("XDG_STATE_HOME");
    std::string base = state.substr(0, state.rfind('/'));
    if (state.empty()) {
        base = homeFolder();
        if (base.empty())
            return { {}, "this user has no home folder for the machine's socket" };
        state = base + "/.local/state";
    }
    const std::string folder = state + "/vqx-machine";
    const std::string path = folder + "/" + kSocketName;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return { {}, "the socket path " + path + " is too long for a socket" };
    if (missing == MissingFolder::Leave) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT)
            return { path, {} }; // no machine has made it yet
    } else if (const int error = makeFoldersBelow(base.empty() ? "/" : base, folder); error != 0) {
        return { {}, "the socket folder " + folder + " cannot be made: " + std::strerror(error) };
    }
    if (std::string why = whyNotOwnFolder(folder, ::getuid()); !why.empty())
        return { {}, "the socket folder " + why };
    return { path, {} };
}

} // namespace machine::transport
