/*
 * Keeps the installed driver extensions as "<identifier>.dext" folders under the root, plus a
 * mutex-guarded list read from them and kept sorted by directory. Installing takes two calls:
 * stage copies a bundle into a fresh staging folder under the root and reads the copy back, and
 * install swaps that copy into place. The StagedExtension owns its staging folder and deletes it
 * when destroyed. After an install, the folder holds the displaced old copy, so the old copy is
 * deleted with it. Any staging folder a run leaves behind is removed by the next prepare.
 */
#include "ExtensionStore.h"

#include "BundleCopy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace machine {

namespace {

// mkdtemp appends six characters to this prefix, and prepare deletes every entry that starts with
// it as a leftover.
constexpr const char* kStagingPrefix = ".staging-";

bool identifierIsUsable(const std::string& identifier)
{
    // The identifier becomes a folder name under the root, so a slash would reach outside it. A
    // leading dot is refused because prepare skips dotted names, and an identifier such as
    // ".staging-x" would even be deleted there as a leftover.
    return !identifier.empty() && identifier.find('/') == std::string::npos && identifier[0] != '.';
}

// Swaps the two paths in one step; `to` need not exist. With `from` left
// holding what `to` held, if anything.
bool swapInto(const fs::path& from, const fs::path& to)
{
    // RENAME_EXCHANGE swaps two existing paths atomically, leaving the old copy at `from`.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    // When nothing is installed at `to` yet, the exchange fails with ENOENT and a plain rename
    // moves the copy in.
    if (errno == ENOENT)
        return ::rename(from.c_str(), to.c_str()) == 0;
    // EINVAL and ENOSYS mean the file system or kernel cannot exchange; any other error fails here
    // with errno kept for the caller's message.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without exchange: the old copy steps aside first.
    const fs::path aside = from.parent_path() / "replaced";
    // "replaced" sits in the staging folder, so the old copy is deleted along with it; unlike the
    // exchange, this takes two renames.
    return ::rename(to.c_str(), aside.c_str()) == 0 && ::rename(from.c_str(), to.c_str()) == 0;
}

void removeFolder(const std::string& folder)
{
    // Removal errors are ignored. An empty name, as in a moved-from StagedExtension, deletes
    // nothing.
    std::error_code ec;
    if (!folder.empty())
        fs::remove_all(folder, ec);
}

} // namespace

StagedExtension::StagedExtension(std::string folder, ExtensionBundle bundle)
    : mFolder(std::move(folder)), mBundle(std::move(bundle))
{
}

// Emptying other.mFolder keeps the moved-from object's destructor from deleting the folder this
// one now owns.
StagedExtension::StagedExtension(StagedExtension&& other) noexcept
    : mFolder(std::exchange(other.mFolder, {})), mBundle(std::move(other.mBundle))
{
}

StagedExtension& StagedExtension::operator=(StagedExtension&& other) noexcept
{
    if (this != &other) {
        // The folder this object owned until now is deleted before it takes over the other's.
        removeFolder(mFolder);
        mFolder = std::exchange(other.mFolder, {});
        mBundle = std::move(other.mBundle);
    }
    return *this;
}

StagedExtension::~StagedExtension()
{
    // Deletes the staging folder with whatever it holds: the unused copy, or, after an install,
    // the copy it displaced.
    removeFolder(mFolder);
}

ExtensionStore::ExtensionStore(std::string root) : mRoot(std::move(root)) { }

std::string ExtensionStore::defaultRoot()
{
    // A set, non-empty XDG_DATA_HOME takes precedence over the home folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::string(data) + "/vqx-machine/SystemExtensions";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the passwd entry's home is used, and "/tmp" when there is no
    // entry.
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : "/tmp";
    }
    return std::string(home) + "/.local/share/vqx-machine/SystemExtensions";
}

bool ExtensionStore::prepare(std::string* error)
{
    std::error_code ec;
    fs::create_directories(mRoot, ec);
    // create_directories succeeds when the folder already exists, so is_directory is what catches
    // a file occupying the path.
    if (ec || !fs::is_directory(mRoot, ec)) {
        *error = "cannot create the extensions folder " + mRoot;
        return false;
    }
    // Restricts the folder to its owner; a failure here is ignored.
    fs::permissions(mRoot, fs::perms::owner_all, fs::perm_options::replace, ec);
    std::vector<fs::path> copies, leftovers;
    // The scan stops at the first iteration error, and the entries found up to then are still
    // used.
    for (fs::directory_iterator it(mRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // Starts with the staging prefix: left by a stage, install or remove that was cut short.
        if (name.rfind(kStagingPrefix, 0) == 0)
            leftovers.push_back(it->path());
        else if (name[0] != '.' && it->path().extension() == ".dext" && it->is_directory(kind))
            copies.push_back(it->path());
    }
    for (const auto& leftover : leftovers)
        removeFolder(leftover.string());
    // Sorting makes mInstalled follow folder order, which remember then preserves.
    std::sort(copies.begin(), copies.end());
    std::lock_guard lock(mMutex);
    mInstalled.clear();
    for (const auto& copy : copies) {
        std::string problem;
        // An unreadable copy is reported and left out of the list but stays on disk; prepare still
        // returns true.
        if (auto bundle = readExtensionBundle(copy.string(), &problem))
            mInstalled.push_back(std::move(*bundle));
        else
            std::fprintf(stderr, "vqx-machine: %s is no installed extension: %s\n", copy.c_str(), problem.c_str());
    }
    return true;
}

std::string ExtensionStore::pathFor(const std::string& identifier) const
{
    // For example, identifier "com.x.y" maps to "<root>/com.x.y.dext".
    return (fs::path(mRoot) / (identifier + ".dext")).string();
}

std::string ExtensionStore::makeStagingFolder(std::string* error) const
{
    std::string pattern = (fs::path(mRoot) / (std::string(kStagingPrefix) + "XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place, inside pattern's buffer, and creates the folder with
    // owner-only access.
    if (!::mkdtemp(pattern.data())) {
        *error = "cannot write in the extensions folder " + mRoot + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

std::vector<ExtensionBundle> ExtensionStore::installed() const
{
    std::lock_guard lock(mMutex);
    return mInstalled;
}

std::optional<ExtensionBundle> ExtensionStore::installed(const std::string& identifier) const
{
    std::lock_guard lock(mMutex);
    for (const auto& bundle : mInstalled)
        if (bundle.identifier == identifier)
            return bundle;
    return std::nullopt;
}

void ExtensionStore::remember(ExtensionBundle bundle)
{
    // Drops any entry with the same identifier, then inserts before the first entry whose
    // directory sorts later. Given a.dext and c.dext, b.dext goes between them.
    std::erase_if(mInstalled, [&](const ExtensionBundle& b) { return b.identifier == bundle.identifier; });
    const auto at = std::find_if(mInstalled.begin(), mInstalled.end(),
                                 [&](const ExtensionBundle& b) { return b.directory > bundle.directory; });
    mInstalled.insert(at, std::move(bundle));
}

ExtensionStore::Staging ExtensionStore::stage(const ExtensionBundle& bundle)
{
    // Exactly one outcome is set: staged on success, refusal for a problem in the bundle, failure
    // for a problem writing.
    Staging result;
    if (!identifierIsUsable(bundle.identifier)) {
        result.refusal = "unusable bundle identifier '" + bundle.identifier + "'";
        return result;
    }
    const std::string folder = makeStagingFolder(&result.failure);
    if (folder.empty())
        return result;
    // From here on, `staged` owns the folder, so every early return below deletes it.
    StagedExtension staged(folder, {});
    // The copy carries the installed name, so install's rename needs no renaming of its own.
    const std::string copy = (fs::path(folder) / (bundle.identifier + ".dext")).string();
    BundleCopyResult copied = copyBundle(bundle.directory, copy);
    result.refusal = std::move(copied.refusal);
    result.failure = std::move(copied.failure);
    if (!result.refusal.empty() || !result.failure.empty())
        return result; // the staging folder goes with `staged`
    std::string problem;
    auto read = readExtensionBundle(copy, &problem);
    if (!read) {
        result.refusal = "the copy of the extension cannot be read: " + problem;
        return result;
    }
    // What gets installed is the bundle read from the copy, not the caller's original.
    staged.mBundle = std::move(*read);
    result.staged.emplace(std::move(staged));
    return result;
}

std::optional<ExtensionBundle> ExtensionStore::install(StagedExtension staged, std::string* error)
{
    const std::string& identifier = staged.mBundle.identifier;
    const fs::path target = pathFor(identifier);
    if (!swapInto(staged.mBundle.directory, target)) {
        *error = "cannot install " + target.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The staging folder now holds the copy that was installed before, if
    // any, and goes with `staged`.
    ExtensionBundle installed = movedTo(staged.mBundle, target.string());
    std::lock_guard lock(mMutex);
    remember(installed);
    return installed;
}

bool ExtensionStore::remove(const std::string& identifier, std::string* error)
{
    // Moved out of sight in one step, then deleted.
    const std::string folder = makeStagingFolder(error);
    if (folder.empty())
        return false;
    // ENOENT counts as removed, since nothing is installed under that identifier. A single rename
    // takes the copy out of sight; if the machine ends before the deletion, prepare removes the
    // staging folder.
    const bool moved = ::rename(pathFor(identifier).c_str(), (fs::path(folder) / "removed").c_str()) == 0 || errno == ENOENT;
    if (!moved)
        *error = "cannot remove " + pathFor(identifier) + ": " + std::strerror(errno);
    // The staging folder is deleted whether or not the rename succeeded.
    removeFolder(folder);
    if (!moved)
        return false;
    std::lock_guard lock(mMutex);
    // The list forgets the extension only after its copy is gone from disk.
    std::erase_if(mInstalled, [&](const ExtensionBundle& b) { return b.identifier == identifier; });
    return true;
}

} // namespace machine
