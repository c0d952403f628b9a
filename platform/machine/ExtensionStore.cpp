#include "ExtensionStore.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace machine {

ExtensionStore::ExtensionStore(std::string root) : mRoot(std::move(root)) { }

std::string ExtensionStore::defaultRoot()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::string(data) + "/vqx-machine/SystemExtensions";
    const char* home = std::getenv("HOME");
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
    if (ec || !fs::is_directory(mRoot, ec)) {
        *error = "cannot create the extensions folder " + mRoot;
        return false;
    }
    fs::permissions(mRoot, fs::perms::owner_all, fs::perm_options::replace, ec);
    return true;
}

std::string ExtensionStore::pathFor(const std::string& identifier) const
{
    return (fs::path(mRoot) / (identifier + ".dext")).string();
}

std::vector<ExtensionBundle> ExtensionStore::installed() const
{
    std::vector<ExtensionBundle> out;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(mRoot, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && it->path().extension() == ".dext")
            entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string problem;
        if (auto bundle = readExtensionBundle(entry.string(), &problem))
            out.push_back(std::move(*bundle));
    }
    return out;
}

std::optional<ExtensionBundle> ExtensionStore::installed(const std::string& identifier) const
{
    for (auto& bundle : installed())
        if (bundle.identifier == identifier)
            return bundle;
    return std::nullopt;
}

std::optional<ExtensionBundle> ExtensionStore::install(const ExtensionBundle& bundle, std::string* error)
{
    if (bundle.identifier.find('/') != std::string::npos || bundle.identifier.empty() || bundle.identifier[0] == '.') {
        *error = "unusable bundle identifier '" + bundle.identifier + "'";
        return std::nullopt;
    }
    std::error_code ec;
    fs::path target = pathFor(bundle.identifier);
    fs::path staging = fs::path(mRoot) / ("." + bundle.identifier + ".installing");
    fs::remove_all(staging, ec);
    fs::copy(bundle.directory, staging, fs::copy_options::recursive, ec);
    if (ec) {
        fs::remove_all(staging, ec);
        *error = "cannot copy " + bundle.directory + " into " + mRoot;
        return std::nullopt;
    }
    fs::remove_all(target, ec);
    fs::rename(staging, target, ec);
    if (ec) {
        fs::remove_all(staging, ec);
        *error = "cannot install " + target.string();
        return std::nullopt;
    }
    std::string problem;
    auto installed = readExtensionBundle(target.string(), &problem);
    if (!installed)
        *error = problem;
    return installed;
}

bool ExtensionStore::remove(const std::string& identifier, std::string* error)
{
    std::error_code ec;
    fs::remove_all(pathFor(identifier), ec);
    if (ec) {
        *error = "cannot remove " + pathFor(identifier);
        return false;
    }
    return true;
}

} // namespace machine
