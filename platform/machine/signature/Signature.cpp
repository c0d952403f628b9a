#include "Signature.h"

#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codesign {

namespace {

constexpr char kMagic[8] = { 'V', 'Q', 'X', 'S', 'I', 'G', 'N', '1' };
constexpr size_t kTrailerBytes = 4 + sizeof kMagic;

struct Found {
    off_t unsignedSize = 0; // the file without its signature
    std::string entitlements;
    bool signedFile = false;
    bool oversized = false; // a signature's mark after a block larger than one may be
};

// Where the file's signature begins, and what it carries. False when the
// file cannot be read.
bool locate(int fd, Found* found)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    found->unsignedSize = st.st_size;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kTrailerBytes)
        return true;
    unsigned char trailer[kTrailerBytes];
    if (!readAllAt(fd, trailer, sizeof trailer, static_cast<off_t>(size - kTrailerBytes)))
        return false;
    if (std::memcmp(trailer + 4, kMagic, sizeof kMagic) != 0)
        return true;
    const uint64_t length = uint64_t(trailer[0]) | uint64_t(trailer[1]) << 8 | uint64_t(trailer[2]) << 16
        | uint64_t(trailer[3]) << 24;
    if (length > size - kTrailerBytes)
        return true; // not a signature this stand-in wrote: the file counts as unsigned
    if (length > kMaxEntitlementsBytes) {
        found->oversized = true; // not read: the file counts as unsigned
        return true;
    }
    found->entitlements.resize(length);
    const uint64_t start = size - kTrailerBytes - length;
    if (length > 0 && !readAllAt(fd, found->entitlements.data(), length, static_cast<off_t>(start)))
        return false;
    found->unsignedSize = static_cast<off_t>(start);
    found->signedFile = true;
    return true;
}

// Takes off the file's signature and, with `entitlements`, appends a new one.
bool rewrite(const std::string& path, const std::string* entitlements, std::string* error)
{
    if (entitlements && entitlements->size() > kMaxEntitlementsBytes) {
        *error = "the entitlements are larger than a signature may carry";
        return false;
    }
    // Without waiting: a pipe opens at once, and is then no regular file to sign.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    Found found;
    bool ok = locate(fd, &found);
    if (ok && found.signedFile)
        ok = ::ftruncate(fd, found.unsignedSize) == 0;
    if (ok && entitlements) {
        const auto length = static_cast<uint32_t>(entitlements->size());
        unsigned char trailer[kTrailerBytes] = { static_cast<unsigned char>(length),
                                                 static_cast<unsigned char>(length >> 8),
                                                 static_cast<unsigned char>(length >> 16),
                                                 static_cast<unsigned char>(length >> 24) };
        std::memcpy(trailer + 4, kMagic, sizeof kMagic);
        off_t end = found.unsignedSize;
        ok = writeAllAt(fd, entitlements->data(), length, end)
            && writeAllAt(fd, trailer, sizeof trailer, end + static_cast<off_t>(length));
    }
    if (!ok)
        *error = "cannot rewrite the signature of " + path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

} // namespace

std::optional<std::string> embeddedEntitlements(int fd, std::string* refusal)
{
    Found found;
    if (!locate(fd, &found) || !found.signedFile) {
        if (found.oversized && refusal)
            *refusal = "a signature larger than " + describeBytes(kMaxEntitlementsBytes);
        return std::nullopt;
    }
    return found.entitlements;
}

std::optional<std::string> embeddedEntitlements(const std::string& path, std::string* refusal)
{
    std::string problem;
    const int fd = openRegularFile(path, &problem);
    if (fd < 0)
        return std::nullopt;
    auto entitlements = embeddedEntitlements(fd, refusal);
    ::close(fd);
    return entitlements;
}

std::optional<std::string> embeddedEntitlementsOfProcess(pid_t pid, std::string* refusal)
{
    // Opens the very file the process executes, even when its path has
    // since been replaced or removed.
    return embeddedEntitlements("/proc/" + std::to_string(pid) + "/exe", refusal);
}

bool sign(const std::string& path, const std::string& entitlements, std::string* error)
{
    return rewrite(path, &entitlements, error);
}

bool removeSignature(const std::string& path, std::string* error)
{
    return rewrite(path, nullptr, error);
}

} // namespace codesign
