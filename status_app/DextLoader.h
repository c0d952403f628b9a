// The application's one link to the system-extension mechanism for the
// driver extension: it checks that the application bundle holds the
// extension, submits properties, activation ("registration") and
// deactivation ("deregistration") requests, and as their delegate decides
// whether an installed copy is replaced and records what the system
// reports, with a status text for the registration window.
//
// Main thread only: the requests name the main run loop, so every callback
// runs on the main thread between events. The loader never cancels a
// request; each one holds a small delegate that forwards to the loader while
// it lives and does nothing once it is gone (a replacement question is then
// answered with Cancel).
//
// The delegate callbacks carry the names of
// vqxmachine::ExtensionRequestDelegate, the platform's delegate protocol:
//   actionForReplacingExtension  request:actionForReplacingExtension:withExtension:
//   requestNeedsUserApproval     requestNeedsUserApproval:
//   requestDidFinishWithResult   request:didFinishWithResult:
//   requestDidFailWithError      request:didFailWithError:
//   requestFoundProperties       request:foundProperties:
// The request itself is never looked at, so it is not passed.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <VQXMachine/SystemExtensionRequests.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DextLoader {
public:
    // Hands a request to the system; kIOReturnSuccess when it was taken.
    using RequestSubmitter = std::function<IOReturn(
        vqxmachine::RequestKind kind, const std::string& identifier, const std::string& applicationBundlePath,
        std::shared_ptr<vqxmachine::ExtensionRequestDelegate> delegate)>;

    static constexpr const char* kDextIdentifier = "com.Tarvo.dext.VQXStatus.VQXDriver";
    static constexpr int kStatusTextSize = 500;

    // Sets the fields to their start values, then asks for the installed
    // extension's properties. Without a submitter, requests go to the
    // platform, delivered on the main run loop.
    explicit DextLoader(RequestSubmitter submitter = {});
    ~DextLoader();
    DextLoader(const DextLoader&) = delete;
    DextLoader& operator=(const DextLoader&) = delete;

    // Commands and queries.
    bool ConfirmDextPresence();
    void RegisterDextWithSystem();
    void DeregisterDextWithSystem();
    void GetDextProperties();
    bool IsDextEnabled() const;
    int32_t DoesVersionMatch() const;
    bool queryRxdProperties() const;
    // The installed short version or build as ASCII with its NUL; false when
    // none is known, it is not ASCII or it does not fit in `length` bytes
    // (the buffer's content is then not to be used).
    bool GetDextVersion(char* buffer, int length) const;
    bool GetDextBuild(char* buffer, int length) const;
    // statusText, cut to `length` - 1 bytes and NUL-terminated; false (and
    // nothing written) only for a null buffer or a length below 1.
    bool GetStatus(char* buffer, int length) const;

    // Delegate callbacks.
    vqxmachine::ReplacementAction actionForReplacingExtension(const vqxmachine::ExtensionProperties& existing,
                                                              const vqxmachine::ExtensionProperties& replacement);
    void requestNeedsUserApproval();
    void requestDidFinishWithResult(int64_t result);
    void requestDidFailWithError(int64_t code, const std::string& localizedDescription);
    void requestFoundProperties(const std::vector<vqxmachine::ExtensionProperties>& properties);

    // State, in declaration order. Written only by the loader; the version
    // texts are retained (nullptr: none known) until replaced or destroyed.
    bool Registering = false;       // the last command was a registration
    int32_t versionMatches = -1;    // bundle copy vs installed: -1 unknown, 0 same, 1 bundle newer, 2 installed newer
    bool upgradingVersion = false;  // the next successful registration is an upgrade
    bool isDriverEnabled = false;
    CFStringRef driverExtensionBundleShortVersion = nullptr; // installed copy
    CFStringRef driverExtensionBundleVersion = nullptr;
    CFStringRef internalDextBundleShortVersion = nullptr;    // copy in the application bundle
    CFStringRef internalDextBundleVersion = nullptr;
    char statusText[kStatusTextSize] = "";
    bool hasReceivedProperties = false; // never cleared

private:
    void submit(vqxmachine::RequestKind kind);
    std::shared_ptr<vqxmachine::ExtensionRequestDelegate> makeRequestDelegate() const;
    bool examineBundleEntry(CFURLRef entry);
    void setStatus(const char* text);
    // Retains `value` into `field` and releases what it held.
    static void replaceText(CFStringRef& field, CFStringRef value);

    RequestSubmitter mSubmit;
    // Points at this loader until it is destroyed; shared with the delegates.
    std::shared_ptr<DextLoader*> mSelf;
};
