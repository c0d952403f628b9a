#include "ExtensionBundle.h"

#include "PlistText.h"

#include <plist/plist.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace machine {

namespace {

std::vector<std::string> serviceClassesOf(plist_t root)
{
    std::vector<std::string> classes;
    plist_t personalities = plist_dict_get_item(root, "IOKitPersonalities");
    if (!personalities || plist_get_node_type(personalities) != PLIST_DICT)
        return classes;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(personalities, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(personalities, it, &key, &value);
        free(key);
        if (!value)
            break;
        if (plist_get_node_type(value) != PLIST_DICT)
            continue;
        std::string cls = codesign::plistText(value, "IOUserClass");
        if (!cls.empty() && std::find(classes.begin(), classes.end(), cls) == classes.end())
            classes.push_back(cls);
    }
    free(it);
    return classes;
}

bool isLoadableModule(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    return file.read(magic, 4) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

} // namespace

std::optional<ExtensionBundle> readExtensionBundle(const std::string& directory, std::string* problem)
{
    ExtensionBundle bundle;
    bundle.directory = directory;
    bundle.infoPlist = (fs::path(directory) / "Info.plist").string();
    std::ifstream file(bundle.infoPlist, std::ios::binary);
    if (!file) {
        *problem = "no Info.plist in " + directory;
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    std::string data = contents.str();
    plist_t root = nullptr;
    if (data.size() < UINT32_MAX)
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        if (root)
            plist_free(root);
        *problem = "Info.plist of " + directory + " is not a property list dictionary";
        return std::nullopt;
    }
    bundle.identifier = codesign::plistText(root, "CFBundleIdentifier");
    bundle.shortVersion = codesign::plistText(root, "CFBundleShortVersionString");
    bundle.version = codesign::plistText(root, "CFBundleVersion");
    std::string executable = codesign::plistText(root, "CFBundleExecutable");
    if (!executable.empty() && executable.find('/') == std::string::npos && executable != "." && executable != "..")
        bundle.executable = (fs::path(directory) / executable).string();
    bundle.serviceClasses = serviceClassesOf(root);
    if (!bundle.executable.empty())
        bundle.entitlements = codesign::entitlementsOfFile(bundle.executable);
    plist_free(root);
    if (bundle.identifier.empty()) {
        *problem = "Info.plist of " + directory + " has no CFBundleIdentifier";
        return std::nullopt;
    }
    return bundle;
}

std::string validateExtensionBundle(const ExtensionBundle& bundle)
{
    if (bundle.shortVersion.empty() || bundle.version.empty())
        return "the extension has no CFBundleShortVersionString or CFBundleVersion";
    if (bundle.executable.empty())
        return "the extension names no CFBundleExecutable";
    std::error_code ec;
    if (!fs::is_regular_file(bundle.executable, ec) || !isLoadableModule(bundle.executable))
        return "the extension's executable " + bundle.executable + " is not a loadable module";
    if (bundle.serviceClasses.empty())
        return "the extension has no IOKitPersonalities with an IOUserClass";
    if (!bundle.entitlements.driverKit)
        return std::string("the extension is not signed with the entitlement ") + codesign::kDriverKit;
    return {};
}

std::vector<ExtensionBundle> extensionsOfApplication(const std::string& applicationBundle)
{
    std::vector<ExtensionBundle> found;
    fs::path folder = fs::path(applicationBundle) / "Contents" / "Library" / "SystemExtensions";
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string problem;
        if (auto bundle = readExtensionBundle(entry.string(), &problem))
            found.push_back(std::move(*bundle));
    }
    return found;
}

} // namespace machine
