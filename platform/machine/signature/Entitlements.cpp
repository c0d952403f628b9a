/*
 * Turns an entitlements property list into an Entitlements value. Flags count only when they are
 * plist booleans set to true, and string arrays keep only their string items. The PCI transport
 * array becomes the union, without duplicates, of the devices each of its match dictionaries
 * allows. A list over kMaxEntitlementsBytes, or one that dictionaryFrom refuses, gives default
 * Entitlements, as does a file or process with nothing embedded.
 */
#include "Entitlements.h"

#include "PlistReading.h"
#include "Signature.h"

#include <plist/plist.h>

#include <algorithm>

namespace codesign {

namespace {

bool isTrue(plist_t dict, const char* key)
{
    plist_t node = plist_dict_get_item(dict, key);
    uint8_t value = 0;
    // A missing key, or a value that is not a boolean, leaves value at 0, so the entitlement
    // counts as false.
    if (node && plist_get_node_type(node) == PLIST_BOOLEAN)
        plist_get_bool_val(node, &value);
    return value != 0;
}

std::vector<std::string> stringsOf(plist_t dict, const char* key)
{
    std::vector<std::string> strings;
    plist_t array = plist_dict_get_item(dict, key);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return strings;
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        plist_t item = plist_array_get_item(array, i);
        if (item && plist_get_node_type(item) == PLIST_STRING)
            strings.push_back(plistText(item));
    }
    return strings;
}

// One match dictionary of the PCI transport entitlement: the devices that
// match every list it holds.
std::vector<PciMatch> devicesOf(plist_t dict)
{
    std::vector<PciMatch> devices;
    bool first = true;
    // An empty dictionary is not understood and so allows no devices.
    bool understood = plist_dict_get_size(dict) > 0;
    forEachEntry(dict, [&](const std::string& name, plist_t value) {
        // Any other key, or a value that is not a string, makes the whole dictionary allow
        // nothing, whatever was matched before.
        if ((name != "IOPCIPrimaryMatch" && name != "IOPCIMatch") || plist_get_node_type(value) != PLIST_STRING) {
            understood = false;
            return;
        }
        auto list = parsePciMatchList(plistText(value));
        // The first list is taken as it is, and each later one narrows it. With both
        // IOPCIPrimaryMatch and IOPCIMatch present, only devices in both lists remain.
        devices = first ? list : pciIntersection(devices, list);
        first = false;
    });
    return understood ? devices : std::vector<PciMatch>();
}

std::vector<PciMatch> pciTransportOf(plist_t dict)
{
    std::vector<PciMatch> devices;
    plist_t array = plist_dict_get_item(dict, kDriverKitPciTransport);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return devices;
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        plist_t item = plist_array_get_item(array, i);
        // Items that are not dictionaries are skipped rather than failing the whole array.
        if (!item || plist_get_node_type(item) != PLIST_DICT)
            continue;
        for (const auto& m : devicesOf(item))
            if (std::find(devices.begin(), devices.end(), m) == devices.end())
                devices.push_back(m);
    }
    return devices;
}

// The dictionary of an entitlements list (freed by the caller), or nothing.
plist_t entitlementsDictionary(const std::string& propertyList, std::string* refusal)
{
    return propertyList.size() <= kMaxEntitlementsBytes ? dictionaryFrom(propertyList, refusal) : nullptr;
}

} // namespace

bool isEntitlementsList(const std::string& propertyList, std::string* refusal)
{
    plist_t root = entitlementsDictionary(propertyList, refusal);
    if (root)
        plist_free(root);
    return root != nullptr;
}

Entitlements parseEntitlements(const std::string& propertyList, std::string* refusal)
{
    Entitlements e;
    plist_t root = entitlementsDictionary(propertyList, refusal);
    if (!root)
        return e;
    e.installsSystemExtensions = isTrue(root, kSystemExtensionInstall);
    e.driverKit = isTrue(root, kDriverKit);
    e.pciTransport = pciTransportOf(root);
    e.allowsAnyUserClientAccess = isTrue(root, kDriverKitAllowAnyUserClientAccess);
    e.userClientAccess = stringsOf(root, kDriverKitUserClientAccess);
    plist_free(root);
    return e;
}

Entitlements entitlementsOfFile(int fd, std::string* refusal)
{
    auto list = embeddedEntitlements(fd, refusal);
    // With nothing embedded the result is default Entitlements, and refusal keeps whatever
    // embeddedEntitlements put there.
    return list ? parseEntitlements(*list, refusal) : Entitlements();
}

Entitlements entitlementsOfProcess(pid_t pid, std::string* refusal)
{
    auto list = embeddedEntitlementsOfProcess(pid, refusal);
    return list ? parseEntitlements(*list, refusal) : Entitlements();
}

bool mayOpenUserClients(const Entitlements& process, const std::string& extensionIdentifier,
                        const Entitlements& extension)
{
    // An extension that allows any access admits every process, whatever that process's own list
    // says.
    if (extension.allowsAnyUserClientAccess)
        return true;
    // An empty extension identifier never matches, even if the process's list holds an empty
    // string.
    return !extensionIdentifier.empty()
        && std::find(process.userClientAccess.begin(), process.userClientAccess.end(), extensionIdentifier)
        != process.userClientAccess.end();
}

} // namespace codesign
