// What a signature grants, under the platform's entitlement keys. Only the
// keys the machine checks are read; a key of the wrong type grants nothing.
#pragma once

#include "PciMatch.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace codesign {

constexpr const char* kSystemExtensionInstall = "com.apple.developer.system-extension.install";
constexpr const char* kDriverKit = "com.apple.developer.driverkit";
constexpr const char* kDriverKitPciTransport = "com.apple.developer.driverkit.transport.pci";
constexpr const char* kDriverKitAllowAnyUserClientAccess = "com.apple.developer.driverkit.allow-any-userclient-access";
constexpr const char* kDriverKitUserClientAccess = "com.apple.developer.driverkit.userclient-access";

struct Entitlements {
    // An application: may submit system-extension requests (boolean true).
    bool installsSystemExtensions = false;
    // A driver extension: may run as one (boolean true).
    bool driverKit = false;
    // A driver extension: the PCI devices it may match, from the array of
    // match dictionaries (each an "IOPCIPrimaryMatch" or "IOPCIMatch" list;
    // a dictionary with any other key is not understood and names none).
    std::vector<PciMatch> pciTransport;
    // A driver extension: every process may open its user clients (boolean true).
    bool allowsAnyUserClientAccess = false;
    // A process: the driver extensions (bundle identifiers, an array of
    // strings) whose user clients it may open.
    std::vector<std::string> userClientAccess;
};

// Whether a property list is one the machine reads as entitlements: a
// dictionary no larger than a signature may hold and within plistlimits'
// bounds (`refusal`, when given, says why not).
bool isEntitlementsList(const std::string& propertyList, std::string* refusal = nullptr);

// From an entitlements property list (XML or binary); a text that is not a
// dictionary grants nothing, and neither does a list beyond plistlimits'
// bounds (`refusal`, when given, then says why).
Entitlements parseEntitlements(const std::string& propertyList, std::string* refusal = nullptr);

// What the signature of an open file, or of the program a process runs,
// grants: nothing when it is unsigned or its signature or list is refused
// (`refusal`, when given, then says why).
Entitlements entitlementsOfFile(int fd, std::string* refusal = nullptr);
Entitlements entitlementsOfProcess(pid_t pid, std::string* refusal = nullptr);

// Whether a process granted `process` may open user clients of the driver
// extension `extensionIdentifier` granted `extension`.
bool mayOpenUserClients(const Entitlements& process, const std::string& extensionIdentifier,
                        const Entitlements& extension);

} // namespace codesign
