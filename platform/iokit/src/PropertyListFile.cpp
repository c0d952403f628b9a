/*
 * Reads a whole property-list file, has plistlimits parse it into a libplist tree, and rebuilds
 * that tree as CoreFoundation objects. convert dispatches on each node's type and recurses through
 * convertDictionary and convertArray. Every converted object comes back with one reference owned
 * by the caller, and each container releases its children once it has retained them. Node types
 * with no case here convert to NULL and are left out of their container, so dates and UIDs drop
 * out rather than failing the read.
 */
#include "PropertyListFile.h"

#include "PlistLimits.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The lists converted here have passed plistlimits' scan: their nesting is
// bounded, so the recursion is too.
CFTypeRef convert(plist_t node);

CFStringRef stringOf(const char* utf8)
{
    // A NULL pointer becomes the empty string. Bytes that are not valid UTF-8 can make the call
    // return NULL, which the callers treat as an entry to drop.
    return CFStringCreateWithCString(kCFAllocatorDefault, utf8 ? utf8 : "", kCFStringEncodingUTF8);
}

CFTypeRef convertDictionary(plist_t node)
{
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The iterator signals the end by leaving value NULL, and key is freed on that path as
        // well as on the normal one.
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
            free(key);
            break;
        }
        CFStringRef k = stringOf(key);
        free(key);
        CFTypeRef v = convert(value);
        // An entry whose key or value failed to convert is skipped rather than failing the whole
        // dictionary. A repeated key replaces the earlier value.
        if (k && v)
            CFDictionarySetValue(dict, k, v);
        if (k)
            CFRelease(k);
        if (v)
            CFRelease(v);
    }
    free(it);
    return dict;
}

CFTypeRef convertArray(plist_t node)
{
    std::vector<CFTypeRef> values;
    uint32_t n = plist_array_get_size(node);
    // Items that convert to NULL are skipped, so later items move down: [string, date, integer]
    // becomes a two-element array.
    for (uint32_t i = 0; i < n; ++i)
        if (CFTypeRef v = convert(plist_array_get_item(node, i)))
            values.push_back(v);
    CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()),
                                     &kCFTypeArrayCallBacks);
    for (CFTypeRef v : values)
        CFRelease(v);
    return array;
}

CFTypeRef convert(plist_t node)
{
    if (!node)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT:
        return convertDictionary(node);
    case PLIST_ARRAY:
        return convertArray(node);
    case PLIST_STRING: {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        CFStringRef s = stringOf(value);
        free(value);
        return s;
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return CFRetain(value ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        int64_t signedValue = static_cast<int64_t>(value);
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &signedValue);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes),
                                      static_cast<CFIndex>(length));
        free(bytes);
        return data;
    }
    default:
        return nullptr;
    }
}

} // namespace

namespace cf {

CFDictionaryRef readPropertyListDictionary(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    plist_t root = plistlimits::parse(data);
    if (!root)
        return nullptr;
    // Only a dictionary root is converted; an array or scalar root yields NULL. The CF objects
    // hold their own copies of strings, numbers and bytes, so the tree can be freed right after.
    CFTypeRef dict = plist_get_node_type(root) == PLIST_DICT ? convert(root) : nullptr;
    plist_free(root);
    return static_cast<CFDictionaryRef>(dict);
}

} // namespace cf
