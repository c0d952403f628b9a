// The machine's hardware and the driver framework bound to it: the PCI slots
// with their virtual cards, the loaded driver extensions, and the
// driverkit::Runtime that matches the extensions' personalities against the
// cards and runs the services.
//
// The runtime matches only when a card is published, so a change of the
// loaded extensions builds a new runtime: the old one's services are
// terminated first (their clients see them go), then every plugged card is
// published again to a runtime holding the extensions now loaded.
//
// Every change (a card plugged or unplugged, an extension loaded or
// unloaded) returns once the registry has heard of the services it started
// or terminated.
//
// A card keeps its state (its NVM image above all) across such changes, as
// hardware does across a driver reload; an unplugged card is gone for good
// and plugging its slot again inserts a fresh one.
#pragma once

#include "CardSpec.h"
#include "ExtensionBundle.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IOPCIDevice;

namespace driverkit {
class Runtime;
}
namespace vcard {
class VirtualCard;
}

namespace machine {

class Registry;

class DriverHost {
public:
    explicit DriverHost(Registry& registry);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // ---- Slots
    // Adds a slot and plugs a card of the spec into it; returns the slot.
    size_t addCard(const CardSpec& spec);
    bool plug(size_t slot, std::string* error);
    bool unplug(size_t slot, std::string* error);

    struct SlotInfo {
        std::string spec;
        bool plugged = false;
        bool driven = false; // a service runs on it
    };
    std::vector<SlotInfo> slots() const;

    // Runs `action` on the card plugged into `slot`; false when there is none.
    bool withCard(size_t slot, const std::function<void(vcard::VirtualCard&)>& action);

    // ---- Extensions
    // Loads the installed bundle's module and runs its personalities.
    bool activate(const ExtensionBundle& installed, std::string* error);
    // Stops its services and unloads it; false when it is not loaded.
    bool deactivate(const std::string& identifier);
    bool isActive(const std::string& identifier) const;

private:
    struct Slot {
        CardSpec spec;
        std::unique_ptr<vcard::VirtualCard> card; // null while unplugged
        IOPCIDevice* nub = nullptr;               // in the current runtime
    };
    struct Loaded {
        ExtensionBundle bundle;
        void* module = nullptr;
    };

    // With mMutex held.
    void rebuild();
    void teardown();
    void publish(Slot& slot);

    Registry& mRegistry;
    mutable std::mutex mMutex;
    std::vector<Slot> mSlots;
    std::vector<std::unique_ptr<vcard::VirtualCard>> mRetired; // unplugged cards, kept until the end
    std::vector<Loaded> mLoaded;
    std::shared_ptr<driverkit::Runtime> mRuntime;
    std::vector<uint64_t> mObservers;
};

} // namespace machine
