#include "PlistLimits.h"

#include "PlistScans.h"

#include <cstdint>

namespace plistlimits {

namespace {

// libplist takes a list for binary by this same header.
bool isBinary(std::string_view data) { return data.substr(0, 8) == "bplist00"; }

} // namespace

namespace detail {

std::string tooDeep() { return "nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

std::string tooManyObjects() { return "more than " + std::to_string(kMaxObjects) + " objects"; }

std::string tooCostlyReferences()
{
    return "references (&...;) that would move more than " + std::to_string(kMaxReferenceBytes >> 20)
        + " MiB of text to decode";
}

} // namespace detail

std::string scan(std::string_view data)
{
    if (data.size() >= UINT32_MAX)
        return "larger than 4 GiB";
    return isBinary(data) ? detail::scanBinary(data) : detail::scanXml(data);
}

plist_t parse(std::string_view data, std::string* refusal)
{
    std::string why = scan(data);
    if (!why.empty()) {
        if (refusal)
            *refusal = std::move(why);
        return nullptr;
    }
    plist_t root = nullptr;
    if (data.empty())
        return root;
    // The parser for the format just scanned, not libplist's own guess.
    const auto length = static_cast<uint32_t>(data.size());
    if (isBinary(data))
        plist_from_bin(data.data(), length, &root);
    else
        plist_from_xml(data.data(), length, &root);
    return root;
}

} // namespace plistlimits
