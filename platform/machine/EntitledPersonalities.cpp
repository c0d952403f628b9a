/*
 * Narrows each PCI personality in a bundle's Info.plist to the devices that its PCI transport
 * entitlement names, then returns the edited dictionary as XML for the runtime. narrow edits each
 * personality in place on the parsed tree, which is then serialized and freed.
 */
#include "EntitledPersonalities.h"

#include "PlistReading.h"

#include <plist/plist.h>

#include <algorithm>

namespace machine {

namespace {

// Only IOPCIDevice personalities that have an IOPCIMatch are touched. For example, if a
// personality names A and B and the entitlement covers only A, not all are covered, the
// intersection is A, and IOPCIMatch becomes A alone. An empty intersection removes the key.
void narrow(plist_t personality, const std::vector<codesign::PciMatch>& entitled)
{
    if (codesign::plistText(personality, "IOProviderClass") != "IOPCIDevice" || !plist_dict_get_item(personality, "IOPCIMatch"))
        return;
    auto named = codesign::parsePciMatchList(codesign::plistText(personality, "IOPCIMatch"));
    if (std::all_of(named.begin(), named.end(), [&](const auto& m) { return codesign::pciCovers(entitled, m); }))
        return; // the entitlement names every device the personality does
    auto both = codesign::pciIntersection(named, entitled);
    if (both.empty())
        plist_dict_remove_item(personality, "IOPCIMatch");
    else
        plist_dict_set_item(personality, "IOPCIMatch", plist_new_string(codesign::formatPciMatchList(both).c_str()));
}

} // namespace

std::optional<std::string> entitledInfoPlist(const ExtensionBundle& bundle, std::string* error)
{
    plist_t root = codesign::dictionaryFrom(bundle.infoPlistContents);
    if (!root) {
        *error = "cannot read the Info.plist read from " + bundle.directory;
        return std::nullopt;
    }
    codesign::forEachPersonality(root, [&](plist_t personality) { narrow(personality, bundle.entitlements.pciTransport); });
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    // A null XML buffer gives an empty string, not a failure.
    std::string out = xml ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return out;
}

} // namespace machine
