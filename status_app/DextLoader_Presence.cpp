// DextLoader::ConfirmDextPresence: looks for the driver extension in the
// application bundle's Contents/Library/SystemExtensions and records the
// versions of the copy found there.
#include "DextLoader.h"

#include <Foundation/NSObjCRuntime.h>

namespace {

CFStringRef asString(CFTypeRef value)
{
    return value && CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

} // namespace

// Every entry is logged. The answer is true when any entry is a bundle with
// the extension's identifier; the versions kept are that entry's (the last
// such entry in the listing's name order, the one the system installs when
// several carry the identifier), and none when no entry has it.
bool DextLoader::ConfirmDextPresence()
{
    replaceText(internalDextBundleShortVersion, nullptr);
    replaceText(internalDextBundleVersion, nullptr);
    bool found = false;
    CFURLRef bundleURL = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    CFURLRef folder = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, bundleURL,
                                                           CFSTR("Contents/Library/SystemExtensions"), true);
    if (bundleURL)
        CFRelease(bundleURL);
    CFURLEnumeratorRef listing = folder ? CFURLEnumeratorCreateForDirectoryURL(kCFAllocatorDefault, folder,
                                                                               kCFURLEnumeratorDefaultBehavior, nullptr)
                                        : nullptr;
    if (listing) {
        CFURLRef entry = nullptr;
        // A folder that cannot be read gives an error and no entries.
        while (CFURLEnumeratorGetNextURL(listing, &entry, nullptr) == kCFURLEnumeratorSuccess)
            found = examineBundleEntry(entry) || found;
        CFRelease(listing);
    }
    if (folder)
        CFRelease(folder);
    NSLog(CFSTR("DextFound: %d\n"), found ? 1 : 0);
    return found;
}

// Logs one entry; true (and its versions recorded) when it is the extension.
bool DextLoader::examineBundleEntry(CFURLRef entry)
{
    NSLog(CFSTR("File: %@\n"), entry);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, entry);
    CFStringRef identifier = bundle ? CFBundleGetIdentifier(bundle) : nullptr;
    CFTypeRef shortVersion
        = bundle ? CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString")) : nullptr;
    CFTypeRef version = bundle ? CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleVersion")) : nullptr;
    NSLog(CFSTR("BundleID: %@\n"), identifier);
    NSLog(CFSTR("BundleID-ver: %@\n"), shortVersion);
    NSLog(CFSTR("BundleID-build: %@\n"), version);
    CFStringRef wanted = CFStringCreateWithCString(kCFAllocatorDefault, kDextIdentifier, kCFStringEncodingASCII);
    bool matches = identifier && CFEqual(identifier, wanted);
    CFRelease(wanted);
    if (matches) {
        replaceText(internalDextBundleShortVersion, asString(shortVersion));
        replaceText(internalDextBundleVersion, asString(version));
    }
    if (bundle)
        CFRelease(bundle);
    return matches;
}
