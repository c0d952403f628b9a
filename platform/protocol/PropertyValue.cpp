/*
 * Builds, looks up, encodes and decodes registry property values: each value is a kind byte
 * followed by that kind's fields, with dictionaries and arrays written as a u32 count and then
 * their members, recursively. Decoding follows the same order and reports any problem by failing
 * the reader, not by returning an error.
 */
#include "PropertyValue.h"

#include "Wire.h"

namespace machine::proto {

PropertyValue::PropertyValue() = default;

PropertyValue PropertyValue::makeString(std::string s)
{
    PropertyValue v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

PropertyValue PropertyValue::makeNumber(uint64_t value, uint8_t bits)
{
    PropertyValue v;
    v.kind = Kind::Number;
    v.number = value;
    v.numberBits = bits;
    return v;
}

PropertyValue PropertyValue::makeData(std::vector<uint8_t> bytes)
{
    PropertyValue v;
    v.kind = Kind::Data;
    v.data = std::move(bytes);
    return v;
}

PropertyValue PropertyValue::makeBoolean(bool value)
{
    PropertyValue v;
    v.kind = Kind::Boolean;
    // Booleans share the number field; numberBits stays 64 and is never written for this kind.
    v.number = value ? 1 : 0;
    return v;
}

const PropertyValue* PropertyValue::find(const std::string& key) const
{
    if (kind != Kind::Dictionary)
        return nullptr;
    // A linear search that returns the first match; a decoded dictionary may hold a key twice, and
    // the later entry is then never found.
    for (const auto& [k, v] : entries)
        if (k == key)
            return &v;
    return nullptr;
}

void encodeProperty(wire::Writer& w, const PropertyValue& value)
{
    w.u8(static_cast<uint8_t>(value.kind));
    switch (value.kind) {
    case PropertyValue::Kind::String:
        w.string(value.text);
        break;
    case PropertyValue::Kind::Number:
        w.u8(value.numberBits);
        w.u64(value.number);
        break;
    case PropertyValue::Kind::Data:
        w.bytes(value.data);
        break;
    case PropertyValue::Kind::Boolean:
        w.u8(value.number ? 1 : 0);
        break;
    case PropertyValue::Kind::Dictionary:
        w.u32(static_cast<uint32_t>(value.entries.size()));
        for (const auto& [key, item] : value.entries) {
            w.string(key);
            encodeProperty(w, item);
        }
        break;
    case PropertyValue::Kind::Array:
        w.u32(static_cast<uint32_t>(value.items.size()));
        for (const auto& item : value.items)
            encodeProperty(w, item);
        break;
    }
}

PropertyValue decodeProperty(wire::Reader& r, unsigned depth)
{
    PropertyValue v;
    // Checked before anything is read, with the top value at depth 0, so values nested 16 levels
    // below it decode and a 17th level fails.
    if (depth > kMaxPropertyDepth) {
        r.fail();
        return v;
    }
    uint8_t kind = r.u8();
    switch (static_cast<PropertyValue::Kind>(kind)) {
    case PropertyValue::Kind::String:
        v.kind = PropertyValue::Kind::String;
        v.text = r.string();
        break;
    case PropertyValue::Kind::Number:
        v.kind = PropertyValue::Kind::Number;
        v.numberBits = r.u8();
        v.number = r.u64();
        // Both fields are read before the width is checked, so a bad width still consumes nine
        // bytes and leaves the fields set.
        if (v.numberBits != 8 && v.numberBits != 16 && v.numberBits != 32 && v.numberBits != 64)
            r.fail();
        break;
    case PropertyValue::Kind::Data:
        v.kind = PropertyValue::Kind::Data;
        v.data = r.bytes();
        break;
    case PropertyValue::Kind::Boolean:
        v.kind = PropertyValue::Kind::Boolean;
        v.number = r.u8() ? 1 : 0;
        break;
    case PropertyValue::Kind::Dictionary: {
        v.kind = PropertyValue::Kind::Dictionary;
        uint32_t n = r.count(6); // a key length and a kind at least
        // A failed reader ends the loop after the first bad member; members decoded before it stay
        // in the value.
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            std::string key = r.string(kMaxPropertyKeyBytes);
            PropertyValue item = decodeProperty(r, depth + 1);
            v.entries.emplace_back(std::move(key), std::move(item));
        }
        break;
    }
    case PropertyValue::Kind::Array: {
        v.kind = PropertyValue::Kind::Array;
        // Two bytes is the smallest encoded value, a Boolean's kind byte plus its flag byte.
        uint32_t n = r.count(2);
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            v.items.push_back(decodeProperty(r, depth + 1));
        break;
    }
    default:
        // An unknown kind leaves v as the default empty dictionary.
        r.fail();
        break;
    }
    return v;
}

} // namespace machine::proto
