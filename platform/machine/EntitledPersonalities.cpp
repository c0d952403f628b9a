#include "EntitledPersonalities.h"

#include "PlistText.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace machine {

namespace {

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
    std::ifstream file(bundle.infoPlist, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    const std::string data = contents.str();
    plist_t root = nullptr;
    if (file && !data.empty() && data.size() < UINT32_MAX)
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        if (root)
            plist_free(root);
        *error = "cannot read " + bundle.infoPlist;
        return std::nullopt;
    }
    plist_t personalities = plist_dict_get_item(root, "IOKitPersonalities");
    if (personalities && plist_get_node_type(personalities) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(personalities, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(personalities, it, &key, &value);
            std::free(key);
            if (!value)
                break;
            if (plist_get_node_type(value) == PLIST_DICT)
                narrow(value, bundle.entitlements.pciTransport);
        }
        std::free(it);
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    std::string out = xml ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return out;
}

} // namespace machine
