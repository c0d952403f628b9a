// Loading an extension's personalities and matching them against PCI nubs.
#include "RuntimeImpl.h"

#include <plist/plist.h>

#include <cstdlib>
#include <sstream>

#include <DriverKit/OSCollections.h>

#include "PlistLimits.h"
#include "PlistObjects.h"
#include "QueueState.h"
#include "ServiceCore.h"

namespace driverkit {

using detail::QueueAccess;

namespace {

// One "0xDDDDVVVV&0xMMMMMMMM" entry (the mask may be left out); false when
// the entry is malformed.
bool parseMatchEntry(const std::string& entry, uint32_t& value, uint32_t& mask)
{
    // The empty check is needed because strtoull on "" sets end to the terminating '\0', so the
    // empty string would pass as 0. Base 0 accepts "0x" hex, a leading-0 octal, or decimal.
    // Trailing characters or a value above 32 bits reject the entry.
    auto parse = [](const std::string& text, uint32_t& out) {
        if (text.empty())
            return false;
        char* end = nullptr;
        unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
        if (*end != '\0' || parsed > 0xFFFFFFFFull)
            return false;
        out = uint32_t(parsed);
        return true;
    };
    auto amp = entry.find('&');
    // With no '&', the mask is all ones and the whole 32-bit ID must match.
    mask = 0xFFFFFFFFu;
    if (amp == std::string::npos)
        return parse(entry, value);
    // For "a&b&c" the mask text is "b&c", which fails on the '&'. For "0x00001234&0x0000FFFF", any
    // ID whose low 16 bits are 0x1234 matches.
    return parse(entry.substr(0, amp), value) && parse(entry.substr(amp + 1), mask);
}

bool pciMatchListMatches(const char* list, uint32_t id)
{
    std::istringstream words(list);
    std::string entry;
    // Entries are split on whitespace and the first one that matches wins. A malformed entry is
    // skipped rather than failing the list.
    while (words >> entry) {
        uint32_t value = 0, mask = 0;
        // The value is masked too, so its bits outside the mask never matter.
        if (parseMatchEntry(entry, value, mask) && (id & mask) == (value & mask))
            return true;
    }
    return false;
}

bool personalityMatches(OSDictionary* personality, uint32_t id)
{
    auto* providerClass = OSDynamicCast(OSString, personality->getObject("IOProviderClass"));
    auto* match = OSDynamicCast(OSString, personality->getObject("IOPCIMatch"));
    // A personality counts only when IOProviderClass is "IOPCIDevice" and IOPCIMatch is a string.
    return providerClass && providerClass->isEqualTo("IOPCIDevice") && match
        && pciMatchListMatches(match->getCStringNoCopy(), id);
}

} // namespace

kern_return_t Runtime::Impl::loadPersonalities(const std::string& contents)
{
    // An Info.plist beyond the bounds of a list the runtime reads is refused
    // like one that is no property list.
    plist_t root = plistlimits::parse(contents);
    if (!root)
        return kIOReturnBadArgument;
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return kIOReturnBadArgument;
    }
    OSObject* converted = nullptr;
    // A dictionary without IOKitPersonalities still loads successfully and adds nothing.
    if (plist_t node = plist_dict_get_item(root, "IOKitPersonalities"))
        converted = detail::objectFromPlist(node);
    plist_free(root);

    auto* all = OSDynamicCast(OSDictionary, converted);
    if (all) {
        std::lock_guard lock(mutex);
        // Values that are not dictionaries are skipped, and a personality without an IOProbeScore
        // number scores 0.
        all->iterate([this](const char* name, OSObject* value) {
            if (auto* properties = OSDynamicCast(OSDictionary, value)) {
                auto* score = OSDynamicCast(OSNumber, properties->getObject("IOProbeScore"));
                // The personality keeps its own reference, because `converted` is released below.
                properties->retain();
                personalities.push_back(Personality { name, properties, score ? score->unsigned64BitValue() : 0 });
            }
            return false;
        });
    }
    OSSafeReleaseNULL(converted);
    return kIOReturnSuccess;
}

const Runtime::Impl::Personality* Runtime::Impl::bestMatch(IOPCIDevice* device) const
{
    // If a read leaves its variable unwritten, that half of the ID stays 0xFFFF.
    uint16_t vendor = 0xFFFF, deviceId = 0xFFFF;
    device->ConfigurationRead16(kIOPCIConfigurationOffsetVendorID, &vendor);
    device->ConfigurationRead16(kIOPCIConfigurationOffsetDeviceID, &deviceId);
    // The device ID goes in the high half and the vendor in the low half: vendor 0x1234 with
    // device 0x5678 gives 0x56781234.
    const uint32_t id = uint32_t(deviceId) << 16 | vendor;

    std::lock_guard lock(mutex);
    const Personality* best = nullptr;
    for (auto& personality : personalities) {
        // The comparison is strict, so among equal scores the personality loaded first wins.
        if (personalityMatches(personality.properties, id) && (!best || personality.probeScore > best->probeScore))
            best = &personality;
    }
    // The pointer points into `personalities` and is valid only until that vector is appended to,
    // since push_back may reallocate.
    return best;
}

IOService* Runtime::Impl::startService(const Personality& personality, IOPCIDevice* device)
{
    // A missing IOUserClass, an unknown class name or a class that is not an IOService all return
    // null, and the allocated object is released.
    auto* className = OSDynamicCast(OSString, personality.properties->getObject("IOUserClass"));
    const OSMetaClass* metaClass =
        className ? OSMetaClass::getMetaClassWithName(className->getCStringNoCopy()) : nullptr;
    OSObject* object = metaClass ? metaClass->alloc() : nullptr;
    auto* service = OSDynamicCast(IOService, object);
    if (!service) {
        OSSafeReleaseNULL(object);
        return nullptr;
    }
    if (!service->init()) {
        service->release();
        return nullptr;
    }
    // Provider, properties and runtime are set before the queue and Start, so Start already sees
    // them.
    detail::ServiceCore::attach(service, device, personality.properties, weak_from_this());
    IODispatchQueue* queue = nullptr;
    if (!detail::ServiceCore::giveDefaultQueue(service)
        || service->CopyDispatchQueue("Default", &queue) != kIOReturnSuccess) {
        service->release();
        return nullptr;
    }
    kern_return_t result = kIOReturnError;
    // Start runs synchronously on the service's own Default queue, so it is serialised with the
    // service's other work there.
    QueueAccess::sync(queue, [&] { result = service->Start(device); });
    queue->release();
    if (result != kIOReturnSuccess) {
        // A service that failed to start does not keep its provider open.
        device->Close(service);
        service->release();
        return nullptr;
    }
    // The caller receives the reference taken by alloc.
    return service;
}

} // namespace driverkit
