/*
 * Holds the slots, the loaded extension modules and one driverkit::Runtime, and replaces that
 * runtime whenever the set of loaded modules changes. Every public method takes mMutex, and
 * rebuild, teardown and publish expect it held. A card change adds or removes one PCI function on
 * the current runtime. An extension change tears the runtime down, builds a new one with registry
 * observers for each loaded bundle's service classes, and republishes every plugged card. Each
 * change drains the runtime's notifications before returning, so Registry has heard of every
 * service started or terminated.
 */
#include "DriverHost.h"

#include "EntitledPersonalities.h"
#include "Registry.h"
#include "RegularFile.h"
#include "VirtualCard.h"

#include <DriverKit/OSData.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace machine {

// The first runtime has no extensions loaded, so it starts with no observers and no cards.
DriverHost::DriverHost(Registry& registry) : mRegistry(registry)
{
    std::lock_guard lock(mMutex);
    rebuild();
}

DriverHost::~DriverHost()
{
    std::lock_guard lock(mMutex);
    // Teardown comes before dlclose, so services are terminated and the registry notified while
    // the modules are still open.
    teardown();
    for (auto& loaded : mLoaded)
        ::dlclose(loaded.module);
    mLoaded.clear();
}

void DriverHost::publish(Slot& slot)
{
    // The parent dictionary exists only when the card's config names a tunnel GUID; otherwise null
    // is passed. The nub returned is kept so teardown and unplug can remove it.
    OSDictionary* parent = nullptr;
    const auto& config = slot.card->config();
    if (!config.tunnelGuid.empty()) {
        // The card sits behind a Thunderbolt tunnel whose endpoint carries these.
        parent = OSDictionary::withCapacity(2);
        OSData* guid = OSData::withBytes(config.tunnelGuid.data(), config.tunnelGuid.size());
        OSData* model = OSData::withBytes(config.tunnelModel.data(), config.tunnelModel.size());
        parent->setObject("Tunnel Endpoint GUID", guid);
        parent->setObject("Tunnel Endpoint Device Model ID", model);
        // setObject retains the values it stores, so the creation references are released here,
        // and the parent likewise after it has been passed on.
        guid->release();
        model->release();
    }
    slot.nub = mRuntime->addPciFunction(*slot.card, parent);
    if (parent)
        parent->release();
}

void DriverHost::teardown()
{
    // Before the first rebuild and after a previous teardown there is nothing to undo.
    if (!mRuntime)
        return;
    for (auto& slot : mSlots) {
        if (slot.nub)
            mRuntime->removePciFunction(slot.nub);
        // Cleared even for empty slots, so no nub from the old runtime is used with the next one.
        slot.nub = nullptr;
    }
    // The registry hears of every termination before the runtime goes.
    mRuntime->drainNotifications();
    // Observers are removed only after the drain, so the termination notifications still reached
    // Registry.
    for (uint64_t id : mObservers)
        mRuntime->removeObserver(id);
    mObservers.clear();
    mRuntime.reset();
}

void DriverHost::rebuild()
{
    teardown();
    mRuntime = std::make_shared<driverkit::Runtime>();
    // The registration callback stored in the runtime captures a weak reference, not an owning
    // one. Once the runtime is released, lock fails and the service is not passed to the registry.
    std::weak_ptr<driverkit::Runtime> weak = mRuntime;
    // Connections are detached before the runtime lets go of their clients.
    mRuntime->setTerminationHook([this](IOService* service) { mRegistry.serviceTerminating(service); });
    for (auto& loaded : mLoaded) {
        // The personalities reach only the cards the extension is entitled to.
        std::string error;
        // When narrowing fails, the bundle's personalities are not loaded and the error is only
        // printed. Its observers are still installed below.
        if (auto personalities = entitledInfoPlist(loaded.bundle, &error))
            mRuntime->loadInfoPlistData(*personalities);
        else
            std::fprintf(stderr, "vqx-machine: %s: %s\n", loaded.bundle.identifier.c_str(), error.c_str());
        // Copied into each observer so Registry learns which extension and entitlements a service
        // came from.
        const Registry::ServiceOrigin origin { loaded.bundle.identifier, loaded.bundle.entitlements };
        for (const auto& name : loaded.bundle.serviceClasses) {
            mObservers.push_back(mRuntime->observeRegistration(name, [this, weak, origin](IOService* service) {
                if (auto runtime = weak.lock())
                    mRegistry.serviceRegistered(service, runtime, origin);
            }));
            mObservers.push_back(
                mRuntime->observeTermination(name, [this](IOService* service) { mRegistry.serviceTerminated(service); }));
        }
    }
    // Cards are published only after every observer exists, so no match made during publishing
    // goes unobserved.
    for (auto& slot : mSlots)
        if (slot.card)
            publish(slot);
    mRuntime->drainNotifications();
}

size_t DriverHost::addCard(const CardSpec& spec)
{
    std::lock_guard lock(mMutex);
    Slot slot;
    slot.spec = spec;
    slot.card = std::make_unique<vcard::VirtualCard>(spec.config);
    slot.card->setAccessRecording(false); // a long run would keep every access otherwise
    mSlots.push_back(std::move(slot));
    publish(mSlots.back());
    mRuntime->drainNotifications();
    // Slots are only appended, never erased, so this index stays valid for the host's whole life.
    return mSlots.size() - 1;
}

bool DriverHost::plug(size_t index, std::string* error)
{
    std::lock_guard lock(mMutex);
    if (index >= mSlots.size()) {
        *error = "no slot " + std::to_string(index);
        return false;
    }
    Slot& slot = mSlots[index];
    // A new card is built from the slot's saved config, so state from the card that was unplugged,
    // such as its NVM image, is not carried over.
    if (slot.card) {
        *error = "slot " + std::to_string(index) + " already holds a card";
        return false;
    }
    slot.card = std::make_unique<vcard::VirtualCard>(slot.spec.config);
    slot.card->setAccessRecording(false);
    publish(slot);
    mRuntime->drainNotifications();
    return true;
}

bool DriverHost::unplug(size_t index, std::string* error)
{
    std::lock_guard lock(mMutex);
    if (index >= mSlots.size() || !mSlots[index].card) {
        *error = "no card in slot " + std::to_string(index);
        return false;
    }
    Slot& slot = mSlots[index];
    // Surprise removal: the card answers all ones before the system notices.
    slot.card->remove();
    if (slot.nub)
        mRuntime->removePciFunction(slot.nub);
    slot.nub = nullptr;
    mRuntime->drainNotifications();
    // The removed card stays alive in mRetired until the host is destroyed; the slot reads as
    // empty because card is now null.
    mRetired.push_back(std::move(slot.card));
    return true;
}

std::vector<DriverHost::SlotInfo> DriverHost::slots() const
{
    std::lock_guard lock(mMutex);
    std::vector<SlotInfo> out;
    for (const auto& slot : mSlots) {
        SlotInfo info;
        info.spec = slot.spec.text;
        info.plugged = slot.card != nullptr;
        // Driven only when the slot has a nub in the current runtime and serviceOn reports a
        // service on it.
        info.driven = slot.nub && mRuntime->serviceOn(slot.nub);
        out.push_back(info);
    }
    return out;
}

bool DriverHost::withCard(size_t index, const std::function<void(vcard::VirtualCard&)>& action)
{
    std::lock_guard lock(mMutex);
    if (index >= mSlots.size() || !mSlots[index].card)
        return false;
    // The action runs under mMutex, which is not recursive, so it must not call back into
    // DriverHost.
    action(*mSlots[index].card);
    return true;
}

bool DriverHost::activate(const ExtensionBundle& installed, std::string* error)
{
    std::lock_guard lock(mMutex);
    // A second activation of the same identifier is refused; callers that replace an extension
    // deactivate the old one first.
    if (std::any_of(mLoaded.begin(), mLoaded.end(),
                    [&](const Loaded& l) { return l.bundle.identifier == installed.identifier; })) {
        *error = installed.identifier + " is loaded already";
        return false;
    }
    // The loader opens the path as it is, and would wait on a pipe: it is
    // looked at, without waiting, just before. (A descriptor's /proc path
    // would not do: the loader takes a name it has loaded before for the
    // module it loaded then.)
    std::string problem;
    const int fd = codesign::openRegularFile(installed.executable, &problem);
    if (fd < 0) {
        *error = installed.executable + ": " + problem;
        return false;
    }
    ::close(fd);
    // The framework's class registry keeps pointers into the module, so the
    // module stays mapped after it is closed.
    void* module = ::dlopen(installed.executable.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        const char* why = ::dlerror();
        *error = why ? why : "cannot load " + installed.executable;
        return false;
    }
    // Recorded before rebuild so the new runtime gets this bundle's personalities; the rebuild
    // restarts every other extension's services too.
    mLoaded.push_back(Loaded { installed, module });
    rebuild();
    return true;
}

bool DriverHost::deactivate(const std::string& identifier)
{
    std::lock_guard lock(mMutex);
    auto it = std::find_if(mLoaded.begin(), mLoaded.end(),
                           [&](const Loaded& l) { return l.bundle.identifier == identifier; });
    if (it == mLoaded.end())
        return false;
    // The module is closed only after rebuild has torn down the runtime whose services ran its
    // code.
    void* module = it->module;
    mLoaded.erase(it);
    rebuild();
    ::dlclose(module);
    return true;
}

bool DriverHost::isActive(const std::string& identifier) const
{
    std::lock_guard lock(mMutex);
    return std::any_of(mLoaded.begin(), mLoaded.end(),
                       [&](const Loaded& l) { return l.bundle.identifier == identifier; });
}

} // namespace machine
