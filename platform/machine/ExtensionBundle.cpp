/*
 * Reads a .dext folder once into an ExtensionBundle. It keeps the whole Info.plist and the
 * identity, versions, executable path and service classes taken from it. From one descriptor of
 * the executable it records whether the file starts as ELF and what its signature grants. An
 * existing file that is refused is noted in refusal rather than failing the read, and
 * validateExtensionBundle reports it later. The read itself fails only for a missing Info.plist,
 * one that is not a dictionary outside a .dext folder, or a missing identifier.
 */
#include "ExtensionBundle.h"

#include "PlistReading.h"
#include "RegularFile.h"

#include <plist/plist.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace machine {

namespace {

// Keeps each distinct IOUserClass in first-seen order; personalities without one are skipped.
std::vector<std::string> serviceClassesOf(plist_t root)
{
    std::vector<std::string> classes;
    codesign::forEachPersonality(root, [&](plist_t personality) {
        std::string cls = codesign::plistText(personality, "IOUserClass");
        if (!cls.empty() && std::find(classes.begin(), classes.end(), cls) == classes.end())
            classes.push_back(cls);
    });
    return classes;
}

bool startsAsElf(int fd)
{
    char magic[4] = {};
    // pread checks the four ELF magic bytes at offset 0 without moving the descriptor's offset; a
    // file shorter than four bytes is not ELF.
    return ::pread(fd, magic, sizeof magic, 0) == sizeof magic && magic[0] == 0x7F && magic[1] == 'E'
        && magic[2] == 'L' && magic[3] == 'F';
}

// Whether the executable is a module, and what its signature grants, from
// one descriptor of it. A missing executable is left to validation.
void readExecutable(ExtensionBundle& bundle)
{
    std::string problem;
    bool missing = false;
    const int fd = codesign::openRegularFile(bundle.executable, &problem, &missing);
    if (fd < 0) {
        // A missing executable leaves refusal empty and loadableModule false, so validation
        // reports it as not a loadable module.
        if (!missing)
            bundle.refusal = "the extension's executable is refused: " + problem;
        return;
    }
    // Checked on the same descriptor the signature is read from, so both describe one file.
    bundle.loadableModule = startsAsElf(fd);
    std::string refusal;
    bundle.entitlements = codesign::entitlementsOfFile(fd, &refusal);
    ::close(fd);
    if (!refusal.empty())
        bundle.refusal = "the signature of the extension's executable is refused: " + refusal;
}

} // namespace

std::optional<ExtensionBundle> readExtensionBundle(const std::string& directory, std::string* problem)
{
    ExtensionBundle bundle;
    bundle.directory = directory;
    const std::string infoPlist = (fs::path(directory) / "Info.plist").string();
    const codesign::FileRead info = codesign::readRegularFile(infoPlist, kMaxInfoPlistBytes);
    if (info.missing) {
        *problem = "no Info.plist in " + directory;
        return std::nullopt;
    }
    std::string refusal = info.problem;
    plist_t root = info.contents ? codesign::dictionaryFrom(*info.contents, &refusal) : nullptr;
    // When reading or parsing left a reason and the folder ends in .dext, a bundle is still
    // returned, named by the folder's stem (com.x.drv.dext gives com.x.drv), so the refusal can be
    // reported against that identifier.
    if (!root && !refusal.empty() && fs::path(directory).extension() == ".dext") {
        bundle.identifier = fs::path(directory).stem().string();
        bundle.refusal = "the extension's Info.plist is refused: " + refusal;
        return bundle;
    }
    if (!root) {
        *problem = "Info.plist of " + directory + " is not a property list dictionary";
        return std::nullopt;
    }
    bundle.infoPlistContents = *info.contents;
    bundle.identifier = codesign::plistText(root, "CFBundleIdentifier");
    bundle.shortVersion = codesign::plistText(root, "CFBundleShortVersionString");
    bundle.version = codesign::plistText(root, "CFBundleVersion");
    std::string executable = codesign::plistText(root, "CFBundleExecutable");
    // Only a bare file name is taken, so the executable path stays inside the bundle folder;
    // anything else leaves executable empty and validation reports it.
    if (!executable.empty() && executable.find('/') == std::string::npos && executable != "." && executable != "..")
        bundle.executable = (fs::path(directory) / executable).string();
    bundle.serviceClasses = serviceClassesOf(root);
    // Freed once every key is read; the identifier check uses the copied string.
    plist_free(root);
    if (bundle.identifier.empty()) {
        *problem = "Info.plist of " + directory + " has no CFBundleIdentifier";
        return std::nullopt;
    }
    if (!bundle.executable.empty())
        readExecutable(bundle);
    return bundle;
}

ExtensionBundle movedTo(ExtensionBundle bundle, const std::string& directory)
{
    // Only the folder and the executable's location change, with the file name kept under the new
    // folder and an empty path kept empty. The flags and entitlements still describe the file as
    // it was read.
    const auto inside = [&](const std::string& path) {
        return path.empty() ? path : (fs::path(directory) / fs::path(path).filename()).string();
    };
    bundle.executable = inside(bundle.executable);
    bundle.directory = directory;
    return bundle;
}

std::string validateExtensionBundle(const ExtensionBundle& bundle)
{
    // Checks run in a fixed order and the first problem wins; refusal comes first because a
    // refused bundle's other fields may be unfilled.
    if (!bundle.refusal.empty())
        return bundle.refusal;
    if (bundle.shortVersion.empty() || bundle.version.empty())
        return "the extension has no CFBundleShortVersionString or CFBundleVersion";
    if (bundle.executable.empty())
        return "the extension names no CFBundleExecutable";
    if (!bundle.loadableModule)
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
    // Any iteration error ends the scan, keeping what was found; a missing folder gives no
    // bundles.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            entries.push_back(it->path());
    // Sorted because directory iteration order is unspecified.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string problem;
        // Folders that yield no bundle are skipped without a report.
        if (auto bundle = readExtensionBundle(entry.string(), &problem))
            found.push_back(std::move(*bundle));
    }
    return found;
}

} // namespace machine
