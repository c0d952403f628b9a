// Text out of libplist nodes, for the machine's readers of property lists.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <string>

namespace codesign {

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

} // namespace codesign
