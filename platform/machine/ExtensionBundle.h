// A driver extension's bundle on disk: a folder "<identifier>.dext" holding
// its Info.plist and its executable, a loadable module named by
// CFBundleExecutable and signed with the extension's entitlements.
#pragma once

#include "Entitlements.h"

#include <optional>
#include <string>
#include <vector>

namespace machine {

struct ExtensionBundle {
    std::string directory;   // the .dext folder
    std::string identifier;  // CFBundleIdentifier
    std::string shortVersion;// CFBundleShortVersionString
    std::string version;     // CFBundleVersion
    std::string executable;  // path of the module
    std::string infoPlist;   // path of Info.plist
    std::vector<std::string> serviceClasses; // IOUserClass of each personality
    codesign::Entitlements entitlements;     // from the executable's signature
    // Why its Info.plist or its executable's signature was refused (beyond
    // plistlimits' bounds); a bundle whose Info.plist was refused knows only
    // the identifier its folder is named by.
    std::string refusal;
};

// Reads the bundle in `directory`. Nothing when it has no readable
// Info.plist or no identifier; `problem` then says why. An Info.plist too
// deep or too large to read gives a bundle named by its folder
// ("<identifier>.dext") that fails validation.
std::optional<ExtensionBundle> readExtensionBundle(const std::string& directory, std::string* problem);

// What keeps a bundle from being installed: a refused Info.plist or
// signature, a missing version, executable or personality, an executable
// that is not a loadable module, or one not entitled to DriverKit. Empty
// when valid.
std::string validateExtensionBundle(const ExtensionBundle& bundle);

// The extension bundles of an application: the folders in its
// Contents/Library/SystemExtensions, in name order.
std::vector<ExtensionBundle> extensionsOfApplication(const std::string& applicationBundle);

} // namespace machine
