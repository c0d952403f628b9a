// DextLoader: creation, the commands that submit requests, and the queries.
#include "DextLoader.h"

#include <Foundation/NSObjCRuntime.h>

#include <cstdio>

using vqxmachine::RequestKind;

namespace {

// Long enough for any path the platform passes on.
constexpr CFIndex kMaxPathBytes = 4096;

// Used when the constructor gets an empty submitter; the delegate is moved on to the platform
// call.
IOReturn submitToSystem(RequestKind kind, const std::string& identifier, const std::string& applicationBundlePath,
                        std::shared_ptr<vqxmachine::ExtensionRequestDelegate> delegate)
{
    return vqxmachine::submitExtensionRequest(kind, identifier, applicationBundlePath, std::move(delegate),
                                              CFRunLoopGetMain());
}

// Returns the main bundle's file-system path. It returns an empty string when there is no URL or
// the path does not fit in kMaxPathBytes; the URL is released either way.
std::string mainBundlePath()
{
    CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    UInt8 path[kMaxPathBytes];
    bool ok = url && CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
    if (url)
        CFRelease(url);
    return ok ? std::string(reinterpret_cast<const char*>(path)) : std::string();
}

// Fails for a null string, for non-ASCII characters, or when the text and its NUL exceed length.
bool copyAscii(CFStringRef text, char* buffer, int length)
{
    if (!text || !buffer || length < 1)
        return false;
    return CFStringGetCString(text, buffer, length, kCFStringEncodingASCII);
}

} // namespace

// mSelf is a shared cell holding this loader's address, which the delegates share so they can see
// once it is gone. The properties request is submitted before the constructor returns, so an
// injected submitter is called during construction.
DextLoader::DextLoader(RequestSubmitter submitter)
    : mSubmit(submitter ? std::move(submitter) : RequestSubmitter(submitToSystem)),
      mSelf(std::make_shared<DextLoader*>(this))
{
    GetDextProperties();
}

DextLoader::~DextLoader()
{
    *mSelf = nullptr; // callbacks still to come find no loader
    // Each retained version text is released and its field left null.
    replaceText(driverExtensionBundleShortVersion, nullptr);
    replaceText(driverExtensionBundleVersion, nullptr);
    replaceText(internalDextBundleShortVersion, nullptr);
    replaceText(internalDextBundleVersion, nullptr);
}

// Retaining before releasing keeps a value alive when the field is set to the value it already
// holds.
void DextLoader::replaceText(CFStringRef& field, CFStringRef value)
{
    if (value)
        CFRetain(value);
    if (field)
        CFRelease(field);
    field = value;
}

// Cut to kStatusTextSize - 1 bytes and always NUL-terminated.
void DextLoader::setStatus(const char* text) { std::snprintf(statusText, sizeof statusText, "%s", text); }

void DextLoader::submit(RequestKind kind)
{
    // The bundle path is looked up on each submission; an empty path is passed on as it is.
    IOReturn status = mSubmit(kind, kDextIdentifier, mainBundlePath(), makeRequestDelegate());
    if (status == kIOReturnSuccess)
        return;
    // No callback will come for a request the system did not take: report
    // it as the system reports a failed request.
    char description[100];
    // The status prints as eight hex digits; for example, 5 becomes 0x00000005.
    std::snprintf(description, sizeof description, "The request could not be submitted (0x%08x).",
                  static_cast<unsigned>(status));
    // A rejected submission takes the same failure path as one the system reports later.
    requestDidFailWithError(vqxmachine::OSSystemExtensionErrorUnknown, description);
}

void DextLoader::GetDextProperties()
{
    // Reset to -1 before asking, so the earlier comparison is not reported while this request is
    // outstanding.
    versionMatches = -1;
    submit(RequestKind::Properties);
}

void DextLoader::RegisterDextWithSystem()
{
    Registering = true;
    // Only a bundle copy newer than the installed one marks the registration as an upgrade. A
    // false flag is never set back here.
    if (versionMatches == 1)
        upgradingVersion = true;
    NSLog(CFSTR("DextLoader::%s\n"), __func__);
    // A temporary string only for the %@ log format, released right after.
    CFStringRef identifier = CFStringCreateWithCString(kCFAllocatorDefault, kDextIdentifier, kCFStringEncodingASCII);
    NSLog(CFSTR("Request bundleID: %@\n"), identifier);
    CFRelease(identifier);
    setStatus("Registering the VQX Driver, you may need to authorize the loading of the driver in System Preferences "
              "Privacy & Security.");
    submit(RequestKind::Activation);
}

void DextLoader::DeregisterDextWithSystem()
{
    Registering = false;
    // Deregistration also forgets the version comparison.
    versionMatches = -1;
    NSLog(CFSTR("DextLoader::%s\n"), __func__);
    setStatus("Deregistering the VQX Driver, you may need to authorize the removal of the driver in System "
              "Preferences Privacy & Security.");
    submit(RequestKind::Deactivation);
}

bool DextLoader::IsDextEnabled() const { return isDriverEnabled; }

int32_t DextLoader::DoesVersionMatch() const { return versionMatches; }

bool DextLoader::queryRxdProperties() const { return hasReceivedProperties; }

bool DextLoader::GetDextVersion(char* buffer, int length) const
{
    // These read the installed copy's texts; the bundle copy's texts are not exposed by any query.
    return copyAscii(driverExtensionBundleShortVersion, buffer, length);
}

bool DextLoader::GetDextBuild(char* buffer, int length) const
{
    return copyAscii(driverExtensionBundleVersion, buffer, length);
}

bool DextLoader::GetStatus(char* buffer, int length) const
{
    if (!buffer || length < 1)
        return false;
    // snprintf cuts the text to length - 1 bytes, so any positive length is accepted.
    std::snprintf(buffer, static_cast<size_t>(length), "%s", statusText);
    return true;
}
