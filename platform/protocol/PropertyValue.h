// A registry property value as it travels between the machine and a client:
// the shapes the driver framework's containers take (string, number with its
// width, data, boolean, dictionary, array).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace machine::wire {
class Reader;
class Writer;
}

namespace machine::proto {

struct PropertyValue {
    enum class Kind : uint8_t { String = 1, Number = 2, Data = 3, Boolean = 4, Dictionary = 5, Array = 6 };

    // Declared here, defined in the source: a value holds pairs of its own
    // type, which clang with libstdc++ cannot check while the type is incomplete.
    PropertyValue();

    Kind kind = Kind::Dictionary;
    std::string text;                 // String
    uint64_t number = 0;              // Number (bit pattern); Boolean (0 or 1)
    uint8_t numberBits = 64;          // Number: 8, 16, 32 or 64
    std::vector<uint8_t> data;        // Data
    std::vector<std::pair<std::string, PropertyValue>> entries; // Dictionary
    std::vector<PropertyValue> items; // Array

    static PropertyValue makeString(std::string s);
    static PropertyValue makeNumber(uint64_t value, uint8_t bits);
    static PropertyValue makeData(std::vector<uint8_t> bytes);
    static PropertyValue makeBoolean(bool value);
    static PropertyValue makeDictionary() { return PropertyValue {}; }

    // Dictionary lookup; null when absent or not a dictionary.
    const PropertyValue* find(const std::string& key) const;
};

// Nesting deeper than this is refused when decoding.
constexpr unsigned kMaxPropertyDepth = 16;
constexpr size_t kMaxPropertyKeyBytes = 4096;

void encodeProperty(wire::Writer& w, const PropertyValue& value);
// Fails the reader on an unknown kind, a bad width or too deep a nesting.
PropertyValue decodeProperty(wire::Reader& r, unsigned depth = 0);

} // namespace machine::proto
