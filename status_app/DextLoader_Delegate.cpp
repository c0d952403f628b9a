// DextLoader as the delegate of its requests: the replacement decision and
// what the finish, failure, approval and properties callbacks record.
#include "DextLoader.h"
#include "VersionComparison.h"

#include <Foundation/NSObjCRuntime.h>

#include <cstdio>

using vqxmachine::ExtensionProperties;
using vqxmachine::ReplacementAction;

namespace {

// Forwards a request's callbacks to the loader while it lives.
class LoaderDelegate final : public vqxmachine::ExtensionRequestDelegate {
public:
    // Holds the shared slot rather than the loader itself: a null in the slot turns every callback
    // into a no-op and the replacement decision into Cancel.
    explicit LoaderDelegate(std::shared_ptr<DextLoader*> loader) : mLoader(std::move(loader)) {}

    // The slot is read again at each call, so a request that answers after the slot was emptied
    // never reaches a loader.
    ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override
    {
        DextLoader* loader = *mLoader;
        return loader ? loader->actionForReplacingExtension(existing, replacement) : ReplacementAction::Cancel;
    }
    void requestNeedsUserApproval() override
    {
        if (DextLoader* loader = *mLoader)
            loader->requestNeedsUserApproval();
    }
    void requestDidFinishWithResult(int64_t result) override
    {
        if (DextLoader* loader = *mLoader)
            loader->requestDidFinishWithResult(result);
    }
    void requestDidFailWithError(int64_t code, const std::string& localizedDescription) override
    {
        if (DextLoader* loader = *mLoader)
            loader->requestDidFailWithError(code, localizedDescription);
    }
    void requestFoundProperties(const std::vector<ExtensionProperties>& properties) override
    {
        if (DextLoader* loader = *mLoader)
            loader->requestFoundProperties(properties);
    }

private:
    std::shared_ptr<DextLoader*> mLoader;
};

// A new string from the platform's UTF-8 text (Create rule).
CFStringRef textOf(const std::string& utf8)
{
    // Returns a string the caller must release. The length is passed, so the text needs no
    // terminator. The result can be null for bytes that are not valid UTF-8, which the release
    // helper below accepts.
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                   static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

void release(CFStringRef text)
{
    if (text)
        CFRelease(text);
}

const char* failureMessage(int64_t code)
{
    // Codes outside 1 to 13, including 0 and negatives, get the generic message.
    switch (code) {
    case 1:
        return "unknown error.";
    case 2:
        return "missing entitlement.";
    case 3:
        return "The VQX Status app must be located in your /Applications folder to properly register and load the "
               "driver.  Please move the app to that location and try again.";
    case 4:
        return "VQX Driver not found in this application.";
    case 5:
        return "extension missing identifier.";
    case 6:
        return "duplicate system extension identifier.";
    case 7:
        return "unknown extension category.";
    case 8:
        return "extension code signature is invalid.";
    case 9:
        return "extension failed validation.";
    case 10:
        return "this action is forbidden by system policy.";
    case 11:
        return "VQX Driver installation cancelled by user.";
    case 12:
        return "request superceded.";
    case 13:
        return "authorization required.";
    default:
        return "Something went wrong.";
    }
}

} // namespace

// Each request gets its own delegate sharing mSelf, so all of them see the same slot.
std::shared_ptr<vqxmachine::ExtensionRequestDelegate> DextLoader::makeRequestDelegate() const
{
    return std::make_shared<LoaderDelegate>(mSelf);
}

ReplacementAction DextLoader::actionForReplacingExtension(const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement)
{
    // The four strings are created together and released before any branch returns, so every
    // outcome frees them. The log and both comparisons use them while they still live.
    CFStringRef existingShort = textOf(existing.bundleShortVersion);
    CFStringRef existingBuild = textOf(existing.bundleVersion);
    CFStringRef newShort = textOf(replacement.bundleShortVersion);
    CFStringRef newBuild = textOf(replacement.bundleVersion);
    NSLog(CFSTR("Action for replacing extension (always called in developer mode).\n"));
    NSLog(CFSTR("Replacing existing %@ (%@) with possibly newer: %@ (%@)\n"), existingShort, existingBuild, newShort,
          newBuild);
    // s compares the short versions and b the build numbers, new against existing. The branches
    // below read 1 as the new one higher, 0 as equal and -1 as lower.
    int64_t s = compareVersion(newShort, existingShort);
    int64_t b = compareVersion(newBuild, existingBuild);
    release(existingShort);
    release(existingBuild);
    release(newShort);
    release(newBuild);

    // With equal short versions and a higher new build, s is 0 and b is 1, so the second branch
    // replaces and records 1. With s 0 and b -1 the request still replaces but records 2.
    if (s == 1) {
        NSLog(CFSTR("Action replace: new bundle version higher than existing bundle version.\n"));
        versionMatches = 1;
        return ReplacementAction::Replace;
    }
    if (s == 0 && b == 1) {
        NSLog(CFSTR("Action replace: new build number higher than previous build number, but version strings are the "
                    "same.\n"));
        versionMatches = 1;
        return ReplacementAction::Replace;
    }
    if (s == 0 && b == -1) {
        NSLog(CFSTR("Action replace: new build number lower than previous build number, but version strings are the "
                    "same.\n"));
        versionMatches = 2;
        return ReplacementAction::Replace;
    }
    // An older short version (s -1) cancels without touching versionMatches, so the value left by
    // an earlier reply stays. Equal versions record 0, which the failure handler reads to tell a
    // same-version cancel from other cancellations.
    if (s == 0)
        versionMatches = 0;
    return ReplacementAction::Cancel; // same version, or an older one than installed
}

void DextLoader::requestNeedsUserApproval()
{
    NSLog(CFSTR("Request needs user approval.\n"));
    setStatus("You must approve the driver in System Preferences Security & Privacy in order to use the VQX "
              "Driver.\n\nPlease press \"Open System Settings\" on the dialog and proceed to allow the driver.");
}

void DextLoader::requestDidFinishWithResult(int64_t result)
{
    NSLog(CFSTR("Request did finish with Result\n"));
    // Registering chooses the wording. With result 0, an upgrade flag set earlier selects the
    // upgrade text and is then cleared, so the next success reads as a plain registration.
    if (Registering) {
        if (result == 0 && upgradingVersion) {
            setStatus("The upgrade of the VQX Driver was successful.\n\nPlease power cycle your VQX hardware to use "
                      "the new version.");
            upgradingVersion = false;
        } else if (result == 0) {
            setStatus("The registration of the VQX Driver was successful.\n\nYou may now use your VQX hardware.");
        } else {
            // Writes straight into the status buffer, cut at its size; for example, result 1 while
            // registering reads "Registration completed, result = 1".
            std::snprintf(statusText, sizeof statusText, "Registration completed, result = %ld",
                          static_cast<long>(result));
        }
    } else if (result == 0) {
        setStatus("The unregistration of the VQX Driver was successful.  The VQX Driver has been removed from your "
                  "system.");
    } else if (result == 1) {
        setStatus("The VQX Driver has been deregistered successfully, no further action is required.");
    } else {
        std::snprintf(statusText, sizeof statusText,
                      "The VQX Driver has been deregistered successfully (result = %ld.)", static_cast<long>(result));
    }
    // Every finish, success or not, asks again for the installed extension's properties, so the
    // stored versions and versionMatches follow the new state.
    GetDextProperties();
}

void DextLoader::requestDidFailWithError(int64_t code, const std::string& localizedDescription)
{
    CFStringRef description = textOf(localizedDescription);
    // The code is logged in hexadecimal after a cast to long; the description string is needed
    // only for this log.
    NSLog(CFSTR("Request did fail with Error %lx (%@)\n"), static_cast<long>(code), description);
    release(description);
    const char* message = failureMessage(code);

    // Extension not found while unregistering means nothing is installed, so the enabled flag and
    // both installed versions are cleared; while registering they are kept.
    if (code == vqxmachine::OSSystemExtensionErrorExtensionNotFound) {
        if (Registering) {
            NSLog(CFSTR("Detected registering, defaulting to not removing current settings\n"));
        } else {
            isDriverEnabled = false;
            replaceText(driverExtensionBundleShortVersion, nullptr);
            replaceText(driverExtensionBundleVersion, nullptr);
        }
    }
    // A cancelled registration comes from the replacement decision. When it
    // found the installed copy to be this very version (versionMatches 0),
    // nothing was wrong and the user is told so; any other cancellation (an
    // older copy than the installed one, or the system's own) is reported
    // as the cancellation it is.
    if (code == vqxmachine::OSSystemExtensionErrorRequestCanceled && Registering && versionMatches == 0) {
        setStatus("VQX Driver not re-installed, because this version is already installed.");
        return;
    }
    // Every other failure ends here; for example, code 8 during unregistration gives
    // "Unregistration failed, extension code signature is invalid."
    const char* word = Registering ? "Registration" : "Unregistration";
    std::snprintf(statusText, sizeof statusText, "%s failed, %s", word, message);
    NSLog(CFSTR("%@ failed, %s"), Registering ? CFSTR("Registration") : CFSTR("Unregistration"), message);
}

void DextLoader::requestFoundProperties(const std::vector<ExtensionProperties>& properties)
{
    // Set on every reply, an empty list included, before anything else.
    hasReceivedProperties = true;
    if (properties.empty()) {
        setStatus("No VQX Driver registered on the system.");
        // An empty list counts as no extension installed: enabled becomes false, both versions are
        // cleared, and versionMatches is left as it was.
        NSLog(CFSTR("no dext found listed in the system\n"));
        isDriverEnabled = false;
        replaceText(driverExtensionBundleShortVersion, nullptr);
        replaceText(driverExtensionBundleVersion, nullptr);
        return;
    }
    // Only the first entry counts.
    const ExtensionProperties& installed = properties.front();
    isDriverEnabled = installed.isEnabled;
    CFStringRef shortVersion = textOf(installed.bundleShortVersion);
    CFStringRef version = textOf(installed.bundleVersion);
    replaceText(driverExtensionBundleShortVersion, shortVersion);
    replaceText(driverExtensionBundleVersion, version);
    release(shortVersion);
    release(version);
    NSLog(CFSTR(" dext enabled: %d (%@, build: %@)\n"), isDriverEnabled ? 1 : 0, driverExtensionBundleShortVersion,
          driverExtensionBundleVersion);

    // Here the bundle's copy is the first argument. A c of 1 means the bundle's short version is
    // newer, giving versionMatches 1; -1 means the installed one is newer, giving 2.
    int64_t c = compareVersion(internalDextBundleShortVersion, driverExtensionBundleShortVersion);
    if (c == 1) {
        NSLog(CFSTR("%@ is smaller than %@\n"), driverExtensionBundleShortVersion, internalDextBundleShortVersion);
        versionMatches = 1;
    } else if (c == -1) {
        versionMatches = 2;
    } else if (compareVersion(driverExtensionBundleVersion, internalDextBundleVersion) == -1) {
        NSLog(CFSTR("new build number %@ higher than previous build number (%@), but version strings are the same.\n"),
              internalDextBundleVersion, driverExtensionBundleVersion);
        versionMatches = 1;
    } else {
        NSLog(CFSTR("detected installed %@ (%@) same as internal %@(%@), .\n"), driverExtensionBundleShortVersion,
              driverExtensionBundleVersion, internalDextBundleShortVersion, internalDextBundleVersion);
        versionMatches = 0;
    }
}
