// What the machine's readers of property lists share: a list's dictionary,
// texts out of nodes, and walks over dictionaries and personalities.
#pragma once

#include "PlistLimits.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace codesign {

// The property list (XML or binary) in `data` when its root is a
// dictionary, for the caller to free; null otherwise, with `refusal` (when
// given) saying why when the list is beyond plistlimits' bounds.
inline plist_t dictionaryFrom(const std::string& data, std::string* refusal = nullptr)
{
    plist_t root = plistlimits::parse(data, refusal);
    if (root && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        root = nullptr;
    }
    return root;
}

// The node's text; empty when it is missing or not a string.
inline std::string plistText(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value ? value : "";
    std::free(value);
    return text;
}

// The text under `key` of a dictionary; empty when it is missing or not a string.
inline std::string plistText(plist_t dict, const char* key) { return plistText(plist_dict_get_item(dict, key)); }

// Calls `visit(key, value)` for each entry of a dictionary, in its order.
template <typename Visit>
void forEachEntry(plist_t dict, Visit visit)
{
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (!key)
            break;
        const std::string name = key;
        std::free(key);
        visit(name, value);
    }
    std::free(it);
}

// Calls `visit(personality)` for each dictionary under the bundle
// dictionary's "IOKitPersonalities".
template <typename Visit>
void forEachPersonality(plist_t bundleDictionary, Visit visit)
{
    plist_t personalities = plist_dict_get_item(bundleDictionary, "IOKitPersonalities");
    if (!personalities || plist_get_node_type(personalities) != PLIST_DICT)
        return;
    forEachEntry(personalities, [&](const std::string&, plist_t value) {
        if (value && plist_get_node_type(value) == PLIST_DICT)
            visit(value);
    });
}

} // namespace codesign
