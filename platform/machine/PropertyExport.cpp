/*
 * Converts a service's OSObject property tree into proto::PropertyValue by recursive dispatch on
 * the object's class. Strings, numbers, data and booleans become leaf values; dictionaries and
 * arrays recurse with depth + 1 while keeping a stack of the containers around the current object.
 * An object that cannot be exported yields nullopt, and its parent simply drops it.
 * exportProperties returns a dictionary in every case, empty when the root is null or is not a
 * dictionary.
 */
#include "PropertyExport.h"

#include <DriverKit/OSArray.h>
#include <DriverKit/OSBoolean.h>
#include <DriverKit/OSData.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSNumber.h>
#include <DriverKit/OSString.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace machine {

namespace {

// `enclosing` holds the containers being exported around `object`: a
// container that holds itself is left out where it recurs.
std::optional<proto::PropertyValue> exportValue(const OSObject* object, unsigned depth,
                                                std::vector<const OSObject*>& enclosing)
{
    // The root is depth 0. An object at depth kMaxPropertyDepth is still exported, but its
    // children are at depth kMaxPropertyDepth + 1 and are dropped.
    if (!object || depth > proto::kMaxPropertyDepth)
        return std::nullopt;
    // Only containers are pushed, so this stops container cycles. The same leaf appearing twice is
    // exported each time.
    if (std::find(enclosing.begin(), enclosing.end(), object) != enclosing.end())
        return std::nullopt;
    if (auto* s = OSDynamicCast(OSString, object))
        return proto::PropertyValue::makeString(s->getCStringNoCopy() ? s->getCStringNoCopy() : "");
    if (auto* n = OSDynamicCast(OSNumber, object))
        return proto::PropertyValue::makeNumber(n->unsigned64BitValue(), static_cast<uint8_t>(n->numberOfBits()));
    if (auto* d = OSDynamicCast(OSData, object)) {
        auto* bytes = static_cast<const uint8_t*>(d->getBytesNoCopy());
        return proto::PropertyValue::makeData(bytes ? std::vector<uint8_t>(bytes, bytes + d->getLength())
                                                    : std::vector<uint8_t>());
    }
    if (auto* b = OSDynamicCast(OSBoolean, object))
        return proto::PropertyValue::makeBoolean(b->getValue());
    if (auto* dict = OSDynamicCast(OSDictionary, object)) {
        auto out = proto::PropertyValue::makeDictionary();
        enclosing.push_back(object);
        // Both returns are false, so a long key drops only its own entry and the walk continues.
        dict->iterate([&](const char* key, OSObject* value) {
            // The reader refuses longer keys, and with them the whole reply.
            if (std::char_traits<char>::length(key) > proto::kMaxPropertyKeyBytes)
                return false;
            if (auto v = exportValue(value, depth + 1, enclosing))
                out.entries.emplace_back(key, std::move(*v));
            return false;
        });
        // Popped after the walk, so the same container can still appear as a sibling elsewhere
        // without being treated as recursion.
        enclosing.pop_back();
        return out;
    }
    if (auto* array = OSDynamicCast(OSArray, object)) {
        proto::PropertyValue out;
        out.kind = proto::PropertyValue::Kind::Array;
        enclosing.push_back(object);
        // Dropped items are removed rather than left as holes, so later items move down an index.
        for (uint32_t i = 0; i < array->getCount(); ++i)
            if (auto v = exportValue(array->getObject(i), depth + 1, enclosing))
                out.items.push_back(std::move(*v));
        enclosing.pop_back();
        return out;
    }
    return std::nullopt;
}

} // namespace

proto::PropertyValue exportProperties(const OSObject* dictionary)
{
    std::vector<const OSObject*> enclosing;
    auto value = exportValue(dictionary, 0, enclosing);
    // A non-dictionary root, such as an array, gives an empty dictionary.
    if (!value || value->kind != proto::PropertyValue::Kind::Dictionary)
        return proto::PropertyValue::makeDictionary();
    return *value;
}

} // namespace machine
