/*
 * Runs system-extension requests one at a time on a worker thread: submit queues a Job, run takes
 * jobs in order, and perform answers each with one event to its requester. An activation may block
 * the worker on a replacement question, answered through answer with a timeout, or on user
 * approval, answered through decideApproval without one. mQuestion and mApproval hold that pending
 * state under mMutex, and mChanged wakes the worker when it changes. Ending a session or
 * destroying the manager marks pending waits as gone so the worker stops waiting.
 */
#include "ExtensionManager.h"

#include "Codec.h"
#include "DriverHost.h"

#include <cstdio>

namespace machine {

// The worker thread starts here and runs until the destructor stops it.
ExtensionManager::ExtensionManager(ExtensionStore& store, DriverHost& host, ExtensionPolicy policy)
    : mStore(store), mHost(host), mPolicy(policy), mWorker([this] { run(); })
{
}

ExtensionManager::~ExtensionManager()
{
    {
        // Stop is flagged and any pending question or approval marked gone under the lock; after
        // waking, the worker returns even with jobs still queued, which are never answered.
        std::lock_guard lock(mMutex);
        mStopping = true;
        if (mQuestion)
            mQuestion->requesterGone = true;
        if (mApproval)
            mApproval->requesterGone = true;
    }
    mChanged.notify_all();
    mWorker.join();
}

ExtensionManager::Outcome ExtensionManager::failure(int64_t code, std::string description)
{
    Outcome o;
    o.failed = true;
    o.code = code;
    o.description = std::move(description);
    return o;
}

ExtensionManager::Outcome ExtensionManager::validationFailed(const std::string& problem)
{
    return failure(kExtensionErrorValidationFailed, "The extension failed validation: " + problem + ".");
}

ExtensionManager::Outcome ExtensionManager::missingInstallEntitlement()
{
    return failure(kExtensionErrorMissingEntitlement,
                   std::string("The requesting application is not signed with the entitlement ")
                       + codesign::kSystemExtensionInstall + ".");
}

proto::ExtensionRecord ExtensionManager::recordOf(const ExtensionBundle& bundle) const
{
    proto::ExtensionRecord r;
    r.identifier = bundle.identifier;
    r.bundleShortVersion = bundle.shortVersion;
    r.bundleVersion = bundle.version;
    r.path = bundle.directory;
    // Reflects whether DriverHost has the extension loaded now, not only that it is installed.
    r.isEnabled = mHost.isActive(bundle.identifier);
    return r;
}

std::vector<proto::ExtensionRecord> ExtensionManager::installedRecords() const
{
    std::vector<proto::ExtensionRecord> records;
    for (const auto& bundle : mStore.installed())
        records.push_back(recordOf(bundle));
    return records;
}

void ExtensionManager::loadInstalled()
{
    // At start every installed bundle is loaded; one that fails validation or loading is only
    // reported and stays installed but disabled.
    for (const auto& bundle : mStore.installed()) {
        std::string error;
        std::string problem = validateExtensionBundle(bundle);
        if (!problem.empty() || !mHost.activate(bundle, &error))
            std::fprintf(stderr, "vqx-machine: installed extension %s stays disabled: %s\n", bundle.identifier.c_str(),
                         problem.empty() ? error.c_str() : problem.c_str());
    }
}

ExtensionManager::Outcome ExtensionManager::stage(const ExtensionBundle& bundle, std::optional<StagedExtension>* staged)
{
    // The source is validated, then copied into the store, then the copy is validated as read
    // there and compared by identifier and versions with the source. For example, version 1.2 read
    // from the source but 1.3 from the copy is refused. staged is set only when all of these pass.
    if (std::string problem = validateExtensionBundle(bundle); !problem.empty())
        return validationFailed(problem);
    ExtensionStore::Staging staging = mStore.stage(bundle);
    if (!staging.failure.empty())
        return failure(kExtensionErrorUnknown, staging.failure);
    if (!staging.refusal.empty())
        return validationFailed(staging.refusal);
    // What is installed is the copy: it is checked again, as read from there.
    const ExtensionBundle& copy = staging.staged->bundle();
    std::string problem = validateExtensionBundle(copy);
    if (problem.empty()
        && (copy.identifier != bundle.identifier || copy.shortVersion != bundle.shortVersion
            || copy.version != bundle.version))
        problem = "the extension changed while it was copied";
    if (!problem.empty())
        return validationFailed(problem);
    *staged = std::move(staging.staged);
    return {};
}

ExtensionManager::Outcome ExtensionManager::install(StagedExtension staged)
{
    // Unloads any old version first so its services terminate; the result is ignored because
    // nothing may be loaded.
    mHost.deactivate(staged.bundle().identifier);
    std::string error;
    auto installed = mStore.install(std::move(staged), &error);
    if (!installed)
        return failure(kExtensionErrorUnknown, error);
    // If the new version will not load, it is removed from the store again, and the old version,
    // already unloaded, stays unloaded.
    if (!mHost.activate(*installed, &error)) {
        std::string ignored;
        mStore.remove(installed->identifier, &ignored);
        return failure(kExtensionErrorValidationFailed, "the extension cannot be loaded: " + error);
    }
    return {};
}

bool ExtensionManager::activateApplication(const std::string& applicationBundle, std::string* error)
{
    // Installs every extension of the application without asking or approval, stopping at the
    // first failure; those installed before it stay installed.
    auto bundles = extensionsOfApplication(applicationBundle);
    if (bundles.empty()) {
        *error = "no system extension in " + applicationBundle;
        return false;
    }
    for (const auto& bundle : bundles) {
        std::optional<StagedExtension> staged;
        Outcome o = stage(bundle, &staged);
        if (!o.failed)
            o = install(std::move(*staged));
        if (o.failed) {
            *error = bundle.identifier + ": " + o.description;
            return false;
        }
    }
    return true;
}

kern_return_t ExtensionManager::submit(const std::shared_ptr<EventSink>& requester, uint64_t requestId,
                                       proto::SysextKind kind, const std::string& identifier,
                                       const std::string& applicationBundle, bool requesterMayInstall)
{
    if (kind != proto::SysextKind::Activation && kind != proto::SysextKind::Deactivation
        && kind != proto::SysextKind::Properties)
        return kIOReturnBadArgument;
    Job job;
    job.requester = requester;
    job.sessionId = requester->sessionId();
    job.requestId = requestId;
    job.kind = kind;
    job.identifier = identifier;
    job.applicationBundle = applicationBundle;
    job.requesterMayInstall = requesterMayInstall;
    // The offered bundle is read and validated on the caller's thread at submission, and the
    // result travels in the job. Without install rights or an identifier nothing is read, and
    // activation reports that case instead.
    if (kind == proto::SysextKind::Activation && requesterMayInstall && !identifier.empty())
        prepareActivation(job);
    {
        std::lock_guard lock(mMutex);
        // Once stopping, no new job is accepted.
        if (mStopping)
            return kIOReturnNotReady;
        mJobs.push_back(std::move(job));
    }
    mChanged.notify_all();
    return kIOReturnSuccess;
}

kern_return_t ExtensionManager::answer(uint64_t sessionId, uint64_t requestId, proto::ReplacementAction action)
{
    {
        std::lock_guard lock(mMutex);
        // Accepted only for the pending question with matching session and request ids, and only
        // once; a second answer is refused.
        if (!mQuestion || mQuestion->sessionId != sessionId || mQuestion->requestId != requestId || mQuestion->answer)
            return kIOReturnBadArgument;
        mQuestion->answer = action;
    }
    mChanged.notify_all();
    return kIOReturnSuccess;
}

void ExtensionManager::sessionEnded(uint64_t sessionId)
{
    {
        std::lock_guard lock(mMutex);
        // Queued jobs of the ended session are dropped. A job already waiting sees requesterGone
        // and stops waiting, and its final event goes out only if the requester can still be
        // locked.
        std::erase_if(mJobs, [&](const Job& j) { return j.sessionId == sessionId; });
        if (mQuestion && mQuestion->sessionId == sessionId)
            mQuestion->requesterGone = true;
        if (mApproval && mApproval->sessionId == sessionId)
            mApproval->requesterGone = true;
    }
    mChanged.notify_all();
}

kern_return_t ExtensionManager::decideApproval(bool approve)
{
    {
        std::lock_guard lock(mMutex);
        // A decision counts once, and never for an approval whose requester is gone.
        if (!mApproval || mApproval->approved || mApproval->requesterGone)
            return kIOReturnNotFound;
        mApproval->approved = approve;
    }
    mChanged.notify_all();
    return kIOReturnSuccess;
}

std::optional<proto::ExtensionRecord> ExtensionManager::awaitingApproval() const
{
    std::lock_guard lock(mMutex);
    if (!mApproval || mApproval->approved || mApproval->requesterGone)
        return std::nullopt;
    // The copy carries isAwaitingUserApproval, set when the approval was opened.
    return mApproval->extension;
}

void ExtensionManager::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mMutex);
            // Stopping is checked before the queue, so stop wins over queued jobs.
            mChanged.wait(lock, [&] { return mStopping || !mJobs.empty(); });
            if (mStopping)
                return;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        // Runs outside the lock, so submit, answer and decideApproval can take mMutex while a job
        // waits.
        perform(job);
    }
}

std::optional<proto::ReplacementAction> ExtensionManager::ask(const Job& job, const proto::ExtensionRecord& existing,
                                                              const proto::ExtensionRecord& offered)
{
    auto requester = job.requester.lock();
    if (!requester)
        return std::nullopt;
    {
        std::lock_guard lock(mMutex);
        // The question is recorded before the event is sent, so an answer arriving right after
        // sending finds it.
        mQuestion = Question { job.sessionId, job.requestId, false, std::nullopt };
    }
    wire::Writer w;
    w.u64(job.requestId);
    proto::encodeExtension(w, existing);
    proto::encodeExtension(w, offered);
    bool sent = requester->sendEvent(proto::MsgType::EventSysextReplace, w.data());
    // Dropped before waiting, so the wait holds no reference to the session.
    requester.reset();
    std::unique_lock lock(mMutex);
    // A failed send skips the wait. A timeout, stop or lost requester leaves answer empty, which
    // activation treats as cancel.
    if (sent)
        mChanged.wait_for(lock, mPolicy.answerTimeout,
                          [&] { return mStopping || mQuestion->requesterGone || mQuestion->answer.has_value(); });
    auto answer = mQuestion->answer;
    mQuestion.reset();
    return answer;
}

bool ExtensionManager::awaitApproval(const Job& job, const proto::ExtensionRecord& offered)
{
    auto requester = job.requester.lock();
    if (!requester)
        return false;
    {
        std::lock_guard lock(mMutex);
        // Recorded before the event is sent, so an early decision finds it and list shows it as
        // awaiting.
        mApproval = Approval { job.sessionId, offered, false, std::nullopt };
        mApproval->extension.isAwaitingUserApproval = true;
    }
    wire::Writer w;
    w.u64(job.requestId);
    bool sent = requester->sendEvent(proto::MsgType::EventSysextNeedsApproval, w.data());
    requester.reset();
    std::unique_lock lock(mMutex);
    // The user takes their time: no time limit.
    if (sent)
        mChanged.wait(lock, [&] { return mStopping || mApproval->requesterGone || mApproval->approved.has_value(); });
    // No decision, through stop, a gone requester or a failed send, counts as declined.
    bool approved = mApproval->approved.value_or(false);
    mApproval.reset();
    return approved;
}

void ExtensionManager::prepareActivation(Job& job)
{
    std::optional<ExtensionBundle> source;
    // The application's folders come in name order, and a later match overwrites an earlier one,
    // so the last matching folder wins.
    for (auto& bundle : extensionsOfApplication(job.applicationBundle))
        if (bundle.identifier == job.identifier)
            source = std::move(bundle);
    if (!source)
        job.offerRefused = failure(kExtensionErrorNotFound, "The extension " + job.identifier
                                                                + " was not found in the application bundle "
                                                                + job.applicationBundle + ".");
    else if (std::string problem = validateExtensionBundle(*source); !problem.empty())
        job.offerRefused = validationFailed(problem);
    else
        job.offered = std::move(source);
}

ExtensionManager::Outcome ExtensionManager::activation(const Job& job)
{
    // Rights, then identifier, then the result prepared at submission; each failure ends the
    // request before any question is asked.
    if (!job.requesterMayInstall)
        return missingInstallEntitlement();
    if (job.identifier.empty())
        return failure(kExtensionErrorMissingIdentifier, "The request names no extension identifier.");
    if (!job.offered)
        return job.offerRefused;
    const ExtensionBundle& offered = *job.offered;
    if (auto existing = mStore.installed(job.identifier)) {
        // The same versions already loaded need nothing, except in developer mode, where the
        // requester is asked even for the same version.
        if (!mPolicy.developerMode && existing->shortVersion == offered.shortVersion
            && existing->version == offered.version && mHost.isActive(existing->identifier))
            return {}; // this version runs already: nothing to replace, nothing to ask
        auto action = ask(job, recordOf(*existing), recordOf(offered));
        // Any action other than Replace, including no answer at all, cancels the request.
        if (action != proto::ReplacementAction::Replace)
            return failure(kExtensionErrorRequestCanceled, "The request was canceled.");
    } else if (mPolicy.requireApproval && !awaitApproval(job, recordOf(offered))) {
        return failure(kExtensionErrorAuthorizationRequired, "The user did not approve the extension.");
    }
    std::optional<StagedExtension> staged;
    if (Outcome o = stage(offered, &staged); o.failed)
        return o;
    return install(std::move(*staged));
}

ExtensionManager::Outcome ExtensionManager::deactivation(const Job& job)
{
    if (!job.requesterMayInstall)
        return missingInstallEntitlement();
    if (!mStore.installed(job.identifier))
        return failure(kExtensionErrorNotFound, "The extension " + job.identifier + " is not installed.");
    // Its services terminate before it is unloaded; clients see them go.
    mHost.deactivate(job.identifier);
    std::string error;
    if (!mStore.remove(job.identifier, &error))
        return failure(kExtensionErrorUnknown, error);
    return {};
}

void ExtensionManager::perform(const Job& job)
{
    // Every event starts with the job's request id. Properties adds a count and then the installed
    // records with that identifier; a failure adds its code and description; success adds 0.
    wire::Writer w;
    w.u64(job.requestId);
    proto::MsgType type;
    if (job.kind == proto::SysextKind::Properties) {
        std::vector<proto::ExtensionRecord> records;
        for (auto& record : installedRecords())
            if (record.identifier == job.identifier)
                records.push_back(std::move(record));
        w.u32(static_cast<uint32_t>(records.size()));
        for (const auto& record : records)
            proto::encodeExtension(w, record);
        type = proto::MsgType::EventSysextProperties;
    } else {
        Outcome o = job.kind == proto::SysextKind::Activation ? activation(job) : deactivation(job);
        if (o.failed) {
            w.i64(o.code);
            w.string(o.description);
            type = proto::MsgType::EventSysextFailed;
        } else {
            w.i64(0); // completed
            type = proto::MsgType::EventSysextFinished;
        }
    }
    if (auto requester = job.requester.lock())
        requester->sendEvent(type, w.data());
}

} // namespace machine
