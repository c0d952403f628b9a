/*
 * Copies a bundle's folder tree into a new folder one entry at a time, stopping at the first
 * refusal or failure. Copier::run creates the target and walks the source with a recursive
 * iterator. copyEntry counts and checks each entry and makes folders, and copyFile streams each
 * file while keeping a running byte total. Problems with the bundle go to refusal and problems
 * writing the copy go to failure; the walk continues only while both are empty.
 */
#include "BundleCopy.h"

#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace machine {

namespace {

std::string writeFailure(const fs::path& path) { return "cannot write " + path.string() + ": " + std::strerror(errno); }

class Copier {
public:
    Copier(fs::path from, fs::path to) : mFrom(std::move(from)), mTo(std::move(to)) { }

    BundleCopyResult run()
    {
        // mkdir fails when the target already exists, so nothing is ever merged into an old copy.
        // Folders are made owner-only.
        if (::mkdir(mTo.c_str(), 0700) != 0) {
            mResult.failure = writeFailure(mTo);
            return mResult;
        }
        std::error_code ec;
        // Links to folders are not followed (directory_options::none).
        fs::recursive_directory_iterator it(mFrom, fs::directory_options::none, ec), end;
        for (; !ec && it != end && mResult.copied(); it.increment(ec))
            copyEntry(it->path(), static_cast<size_t>(it.depth()));
        // An iterator error is reported only when no refusal or failure stopped the walk first.
        if (ec && mResult.copied())
            mResult.refusal = "the bundle " + mFrom.string() + " cannot be read: " + ec.message();
        return mResult;
    }

private:
    void copyEntry(const fs::path& source, size_t depth)
    {
        const fs::path relative = source.lexically_relative(mFrom);
        // The count is raised before any check, so the 1001st entry is refused whatever it is.
        if (++mEntries > kMaxBundleEntries) {
            mResult.refusal = "the bundle holds more than " + std::to_string(kMaxBundleEntries) + " files and folders";
            return;
        }
        // depth is 0 for the bundle's direct children, so entries at depth 16 or more are refused.
        if (depth >= kMaxBundleDepth) {
            mResult.refusal = "the bundle's folders are nested deeper than " + std::to_string(kMaxBundleDepth);
            return;
        }
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            mResult.refusal = "the bundle's " + relative.string() + " cannot be read: " + std::strerror(errno);
            return;
        }
        // lstat does not follow links, so a link, even one to a folder, is not a folder here. It
        // goes to copyFile, where openRegularFile decides whether to accept it.
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir((mTo / relative).c_str(), 0700) != 0)
                mResult.failure = writeFailure(mTo / relative);
            return;
        }
        copyFile(source, relative);
    }

    // A regular file, or a link to one.
    void copyFile(const fs::path& source, const fs::path& relative)
    {
        std::string problem;
        const int in = codesign::openRegularFile(source.string(), &problem);
        if (in < 0) {
            mResult.refusal = "the bundle's " + relative.string() + " is refused: " + problem;
            return;
        }
        struct stat st {};
        ::fstat(in, &st);
        // Written as a subtraction so the sum cannot overflow. mBytes never exceeds
        // kMaxBundleBytes at this point, because passing it stops the walk.
        if (static_cast<uint64_t>(st.st_size) > kMaxBundleBytes - mBytes) {
            mResult.refusal = tooLarge();
            ::close(in);
            return;
        }
        const fs::path target = mTo / relative;
        // O_EXCL refuses to write through an existing file or link at the target. The copy keeps
        // the source's permission bits and always lets the owner read and write.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 0777) | 0600);
        if (out < 0) {
            mResult.failure = writeFailure(target);
            ::close(in);
            return;
        }
        std::vector<char> buffer(1 << 16);
        off_t written = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                mResult.refusal = "the bundle's " + relative.string() + " cannot be read: " + std::strerror(errno);
                break;
            }
            if (n == 0)
                break;
            // Counted as read: a file may grow while it is copied.
            mBytes += static_cast<uint64_t>(n);
            if (mBytes > kMaxBundleBytes) {
                mResult.refusal = tooLarge();
                break;
            }
            // written is the offset passed to writeAllAt and is advanced after each chunk.
            if (!codesign::writeAllAt(out, buffer.data(), static_cast<size_t>(n), written)) {
                mResult.failure = writeFailure(target);
                break;
            }
            written += n;
        }
        ::close(in);
        ::close(out);
    }

    static std::string tooLarge() { return "the bundle is larger than " + codesign::describeBytes(kMaxBundleBytes); }

    const fs::path mFrom;
    const fs::path mTo;
    BundleCopyResult mResult;
    size_t mEntries = 0;
    uint64_t mBytes = 0;
};

} // namespace

BundleCopyResult copyBundle(const std::string& from, const std::string& to)
{
    return Copier(from, to).run();
}

} // namespace machine
