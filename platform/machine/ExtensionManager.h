// The system-extension requests: properties, activation and deactivation of
// driver extensions, carried out one at a time on the manager's own thread
// in the order they arrive, each answered through events to the requester.
//
// Activation and deactivation are for processes signed with the entitlement
// to install system extensions. Activation takes the extension with the
// requested identifier from the application bundle's
// Contents/Library/SystemExtensions: the requester's session thread finds,
// reads and checks it before the request is queued, so that no other
// client's request waits for that; the manager's thread later copies it in
// (within copyBundle's bounds) and checks the copy. When a copy with that identifier is
// installed already, the requester is asked whether to replace it (outside
// developer mode, a loaded copy of the same version and build is left as it
// is and the request finishes without asking); without an answer in time, or when
// the requester goes away, the request is canceled. With approval required,
// the first install of an extension waits until the user approves or
// declines it; later requests wait behind it. Failures carry the platform's
// OSSystemExtensionErrorDomain codes.
#pragma once

#include "EventSink.h"
#include "ExtensionStore.h"
#include "Messages.h"

#include <DriverKit/IOReturn.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace machine {

class DriverHost;

// OSSystemExtensionErrorDomain codes the machine reports.
enum ExtensionError : int64_t {
    kExtensionErrorUnknown = 1,
    kExtensionErrorMissingEntitlement = 2,
    kExtensionErrorNotFound = 4,
    kExtensionErrorMissingIdentifier = 5,
    kExtensionErrorValidationFailed = 9,
    kExtensionErrorRequestCanceled = 11,
    kExtensionErrorAuthorizationRequired = 13,
};

struct ExtensionPolicy {
    // How long a requester has to answer the replacement question.
    std::chrono::milliseconds answerTimeout { 30000 };
    // The first install of an extension waits for the user's approval.
    bool requireApproval = false;
    // The platform's developer mode: the replacement question is asked even
    // when the installed copy has the same version and build.
    bool developerMode = false;
};

class ExtensionManager {
public:
    ExtensionManager(ExtensionStore& store, DriverHost& host, ExtensionPolicy policy);
    ~ExtensionManager();
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    // At start, before clients come: loads every installed extension (a copy
    // that fails to load stays installed but disabled).
    void loadInstalled();
    // Installs and loads the application's extensions, replacing installed
    // copies without asking. False with `error` set when there is none or
    // one fails.
    bool activateApplication(const std::string& applicationBundle, std::string* error);

    // From sessions. `requesterMayInstall`: the requesting process is
    // signed with the entitlement to install system extensions.
    kern_return_t submit(const std::shared_ptr<EventSink>& requester, uint64_t requestId, proto::SysextKind kind,
                         const std::string& identifier, const std::string& applicationBundle,
                         bool requesterMayInstall);
    kern_return_t answer(uint64_t sessionId, uint64_t requestId, proto::ReplacementAction action);
    void sessionEnded(uint64_t sessionId);

    // The user's decision on the activation that awaits approval;
    // kIOReturnNotFound when none does.
    kern_return_t decideApproval(bool approve);
    // The extension whose activation awaits approval, if any.
    std::optional<proto::ExtensionRecord> awaitingApproval() const;

    std::vector<proto::ExtensionRecord> installedRecords() const;

private:
    struct Outcome {
        bool failed = false;
        int64_t code = 0;
        std::string description;
    };
    struct Job {
        std::weak_ptr<EventSink> requester;
        uint64_t sessionId = 0;
        uint64_t requestId = 0;
        proto::SysextKind kind = proto::SysextKind::Properties;
        std::string identifier;
        std::string applicationBundle;
        bool requesterMayInstall = false;
        // An activation's extension, read and checked before the job was
        // queued; or why it was not.
        std::optional<ExtensionBundle> offered;
        Outcome offerRefused;
    };

    // On the requester's thread: finds and checks the extension an
    // activation asks for.
    void prepareActivation(Job& job);
    // Checks the bundle, copies it into the store's staging area and checks the copy.
    Outcome stage(const ExtensionBundle& bundle, std::optional<StagedExtension>* staged);
    void run();
    void perform(const Job& job);
    Outcome activation(const Job& job);
    Outcome deactivation(const Job& job);
    std::optional<proto::ReplacementAction> ask(const Job& job, const proto::ExtensionRecord& existing,
                                                const proto::ExtensionRecord& offered);
    // Tells the requester that the user must approve, and waits for the
    // decision; false when declined or when the requester has gone.
    bool awaitApproval(const Job& job, const proto::ExtensionRecord& offered);
    proto::ExtensionRecord recordOf(const ExtensionBundle& bundle) const;
    // Replaces any installed copy and loads the new one; with mMutex not held.
    Outcome install(StagedExtension staged);
    static Outcome failure(int64_t code, std::string description);
    static Outcome validationFailed(const std::string& problem);
    static Outcome missingInstallEntitlement();

    ExtensionStore& mStore;
    DriverHost& mHost;
    const ExtensionPolicy mPolicy;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Job> mJobs;
    bool mStopping = false;
    // The replacement question being asked, if any.
    struct Question {
        uint64_t sessionId = 0;
        uint64_t requestId = 0;
        bool requesterGone = false;
        std::optional<proto::ReplacementAction> answer;
    };
    std::optional<Question> mQuestion;
    // The activation that waits for the user's approval, if any.
    struct Approval {
        uint64_t sessionId = 0;
        proto::ExtensionRecord extension;
        bool requesterGone = false;
        std::optional<bool> approved;
    };
    std::optional<Approval> mApproval;
    std::thread mWorker;
};

} // namespace machine
