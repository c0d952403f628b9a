// A driver extension's bundle on disk: a folder "<identifier>.dext" holding
// its Info.plist and its executable, a loadable module named by
// CFBundleExecutable and signed with the extension's entitlements.
//
// A bundle is read once, and what was read is kept: its Info.plist (at most
// kMaxInfoPlistBytes) whole, and of its executable whether it is a loadable
// module and what its signature grants. Every file is opened without waiting
// and must be a regular file (codesign::openRegularFile).
#pragma once

#include "Entitlements.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace machine {

// Larger than any real extension's Info.plist (a few KB) by far.
constexpr size_t kMaxInfoPlistBytes = size_t(4) << 20;

struct ExtensionBundle {
    std::string directory;   // the .dext folder
    std::string identifier;  // CFBundleIdentifier
    std::string shortVersion;// CFBundleShortVersionString
    std::string version;     // CFBundleVersion
    std::string executable;  // path of the module
    std::string infoPlistContents;           // as read
    std::vector<std::string> serviceClasses; // IOUserClass of each personality
    bool loadableModule = false;             // the executable is an ELF file
    codesign::Entitlements entitlements;     // from the executable's signature
    // Why its Info.plist, its executable or the executable's signature was
    // refused (not a regular file, too large, beyond plistlimits' bounds); a
    // bundle whose Info.plist was refused knows only the identifier its
    // folder is named by.
    std::string refusal;
};

// Reads the bundle in `directory`. Nothing when it has no Info.plist or no
// identifier; `problem` then says why. An Info.plist that is refused gives a
// bundle named by its folder ("<identifier>.dext") that fails validation.
std::optional<ExtensionBundle> readExtensionBundle(const std::string& directory, std::string* problem);

// The bundle as read, found now in `directory` (its folder moved there).
ExtensionBundle movedTo(ExtensionBundle bundle, const std::string& directory);

// What keeps a bundle from being installed: a refused file or signature, a
// missing version, executable or personality, an executable that is not a
// loadable module, or one not entitled to DriverKit. Empty when valid. From
// what was read: no file is read again.
std::string validateExtensionBundle(const ExtensionBundle& bundle);

// The extension bundles of an application: the folders in its
// Contents/Library/SystemExtensions, in name order.
std::vector<ExtensionBundle> extensionsOfApplication(const std::string& applicationBundle);

} // namespace machine
