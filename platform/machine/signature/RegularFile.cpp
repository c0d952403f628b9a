/*
 * Opens and reads regular files of untrusted paths without waiting on pipes or devices, and moves
 * exact byte counts with pread/pwrite. openRegularFile checks the path, opens it non-blocking,
 * then checks the descriptor again. readRegularFile builds on it: it checks the size against a
 * bound before reading and again after, because the file may change in between. Failures fill a
 * caller's problem text, and describeBytes states the bound there.
 */
#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codesign {

namespace {

// This reads errno when called, so it must come right after the failing call, before close or
// anything else can change errno.
std::string unreadable() { return std::string("it cannot be read: ") + std::strerror(errno); }

std::string notRegular() { return "it is not a regular file"; }

} // namespace

bool readAllAt(int fd, void* buffer, size_t length, off_t offset)
{
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd, out, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return (end of file, or nothing written) counts as failure, so the loop cannot
        // spin without end.
        if (n <= 0)
            return false;
        out += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool writeAllAt(int fd, const void* buffer, size_t length, off_t offset)
{
    const auto* in = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, in, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        in += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

std::string describeBytes(size_t bytes)
{
    constexpr size_t kMiB = size_t(1) << 20;
    // For example, 1 << 20 gives "1 MiB" and 1000 gives "1000 bytes".
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

int openRegularFile(const std::string& path, std::string* problem, bool* missing)
{
    // Looked at first, so that a device is not even opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (missing)
            *missing = errno == ENOENT || errno == ENOTDIR;
        *problem = unreadable();
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = notRegular();
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *problem = unreadable();
        return -1;
    }
    // The path may name something else by now: what was opened counts.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *problem = notRegular();
        return -1;
    }
    return fd;
}

FileRead readRegularFile(const std::string& path, size_t maxBytes)
{
    FileRead result;
    const int fd = openRegularFile(path, &result.problem, &result.missing);
    if (fd < 0)
        return result;
    const std::string tooLarge = "it is larger than " + describeBytes(maxBytes);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        result.problem = tooLarge;
        return result;
    }
    // Read to its end, but never past the bound: the file may grow meanwhile.
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t length = 0;
    for (;;) {
        if (length == data.size()) {
            if (data.size() > maxBytes)
                break;
            // Growth stops at maxBytes + 1. One byte past the bound is enough to know the file is
            // too large. For example, with maxBytes 100 and a stat size of 60, the buffer of 61
            // grows to 101 at most.
            data.resize(std::min(maxBytes + 1, data.size() * 2));
        }
        const ssize_t n = ::read(fd, data.data() + length, data.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.problem = unreadable();
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    // The file grew past the bound while it was being read.
    if (length > maxBytes) {
        result.problem = tooLarge;
        return result;
    }
    // This drops the spare byte that was kept for detecting growth.
    data.resize(length);
    result.contents = std::move(data);
    return result;
}

} // namespace codesign
