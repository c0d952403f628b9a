// The system-extension requests of the machine: what the platform's
// SystemExtensions framework offers an application (activation, deactivation
// and properties requests with delegate callbacks), in C++.
//
// A request names the extension by its bundle identifier; an activation
// also names the application bundle whose Contents/Library/SystemExtensions
// folder holds the extension. The delegate's callbacks run on the run loop
// given at submission (the main run loop by default), in the order the
// machine reports them; a request ends with exactly one of
// requestDidFinishWithResult, requestDidFailWithError or (properties
// requests) requestFoundProperties. Not part of the real platform's
// interface.
#pragma once

#include <CoreFoundation/CFRunLoop.h>
#include <IOKit/IOReturn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vqxmachine {

// OSSystemExtensionErrorDomain codes.
enum OSSystemExtensionErrorCode : int64_t {
    OSSystemExtensionErrorUnknown = 1,
    OSSystemExtensionErrorMissingEntitlement = 2,
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    OSSystemExtensionErrorExtensionNotFound = 4,
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    OSSystemExtensionErrorUnknownExtensionCategory = 7,
    OSSystemExtensionErrorCodeSignatureInvalid = 8,
    OSSystemExtensionErrorValidationFailed = 9,
    OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
    OSSystemExtensionErrorRequestCanceled = 11,
    OSSystemExtensionErrorRequestSuperseded = 12,
    OSSystemExtensionErrorAuthorizationRequired = 13,
};

// Results of a finished request.
enum OSSystemExtensionRequestResult : int64_t {
    OSSystemExtensionRequestCompleted = 0,
    OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum class ReplacementAction { Cancel = 0, Replace = 1 };

enum class RequestKind { Activation, Deactivation, Properties };

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion; // CFBundleShortVersionString
    std::string bundleVersion;      // CFBundleVersion
    std::string path;               // where the machine keeps this copy
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
};

class ExtensionRequestDelegate {
public:
    virtual ~ExtensionRequestDelegate() = default;
    // An activation found a copy with the same identifier installed.
    virtual ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    // The user must approve the extension first; the request stays pending
    // until they decide.
    virtual void requestNeedsUserApproval() {}
    virtual void requestDidFinishWithResult(int64_t result) = 0;
    virtual void requestDidFailWithError(int64_t code, const std::string& localizedDescription) = 0;
    virtual void requestFoundProperties(const std::vector<ExtensionProperties>& properties) { (void)properties; }
};

// Submits a request. kIOReturnSuccess when the machine accepted it; the
// delegate is kept until the request has ended. `applicationBundlePath` is
// used by activations only.
IOReturn submitExtensionRequest(RequestKind kind, const std::string& identifier,
                                const std::string& applicationBundlePath,
                                std::shared_ptr<ExtensionRequestDelegate> delegate,
                                CFRunLoopRef runLoop = nullptr);

} // namespace vqxmachine
