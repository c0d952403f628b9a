/*
 * Converts a property-list node into new framework objects by recursion. Dictionaries and arrays
 * convert each child and keep only those that convert; strings, data and unsigned integers (as
 * 64-bit numbers) become fresh objects, and booleans become the shared constants with an added
 * reference. Each returned object carries one reference for the caller, and a container releases
 * its own reference to a child once it has stored it.
 */
#include "PlistObjects.h"

#include <cstdlib>

#include <DriverKit/OSCollections.h>

namespace driverkit::detail {

namespace {

// Personalities need a few levels; deeper nesting in an extension's
// Info.plist is left out rather than followed down the stack.
constexpr unsigned kMaxPlistDepth = 32;

OSObject* objectAt(plist_t node, unsigned depth)
{
    // The root is at depth 0, so a container at depth 32 still converts, but its children at 33
    // give null and are left out.
    if (depth > kMaxPlistDepth)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        auto* dictionary = OSDictionary::withCapacity(plist_dict_get_size(node));
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            // A null value marks the end of the iteration; the key may still need freeing.
            if (!value) {
                std::free(key);
                break;
            }
            if (OSObject* object = objectAt(value, depth + 1)) {
                dictionary->setObject(key, object);
                object->release();
            }
            std::free(key);
        }
        std::free(iterator);
        return dictionary;
    }
    case PLIST_ARRAY: {
        uint32_t count = plist_array_get_size(node);
        auto* array = OSArray::withCapacity(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (OSObject* object = objectAt(plist_array_get_item(node, i), depth + 1)) {
                array->setObject(object);
                object->release();
            }
        }
        return array;
    }
    case PLIST_STRING: {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        // A string node with no value becomes an empty string, since withCString refuses null.
        OSString* string = OSString::withCString(value ? value : "");
        std::free(value);
        return string;
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        OSBoolean* boolean = value ? kOSBooleanTrue : kOSBooleanFalse;
        boolean->retain();
        return boolean;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return OSNumber::withNumber(value, 64);
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        OSData* data = OSData::withBytes(bytes, size_t(length));
        std::free(bytes);
        return data;
    }
    default:
        return nullptr;
    }
}

} // namespace

OSObject* objectFromPlist(plist_t node)
{
    return objectAt(node, 0);
}

} // namespace driverkit::detail
