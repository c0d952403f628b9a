/*
 * Parses a card description. The text is split at commas, the first part picks the 16- or
 * 8-channel configuration, and each later key=value part overrides one field. A GUID, if given, is
 * stored together with the tunnel model as little-endian byte strings.
 */
#include "CardSpec.h"

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <sstream>

namespace machine {

bool parseNumber(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: 0x10 gives 16, while 08 is read as octal, stops at the 8 and
    // fails the *end check. Overflow sets errno.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end || v > max)
        return false;
    *out = v;
    return true;
}

namespace {

std::vector<uint8_t> littleEndian(uint64_t value, unsigned bytes)
{
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

} // namespace

std::optional<CardSpec> parseCardSpec(const std::string& text, std::string* error)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    // Empty text gives no parts. An empty part between commas has no known key and fails below.
    for (std::string part; std::getline(stream, part, ',');)
        parts.push_back(part);
    if (parts.empty()) {
        *error = "empty card description";
        return std::nullopt;
    }
    CardSpec spec;
    spec.text = text;
    if (parts[0] == "16")
        spec.config = vcard::CardConfig::sixteenChannel();
    else if (parts[0] == "8")
        spec.config = vcard::CardConfig::eightChannel();
    else {
        *error = "card model must be 16 or 8: '" + parts[0] + "'";
        return std::nullopt;
    }
    std::optional<uint64_t> guid, tunnelModel;
    for (size_t i = 1; i < parts.size(); ++i) {
        auto eq = parts[i].find('=');
        std::string key = parts[i].substr(0, eq);
        // A part without '=' gets an empty value, which parseNumber rejects.
        std::string value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        uint64_t n = 0;
        bool ok;
        // A setting given twice keeps its last value.
        if (key == "firmware" && (ok = parseNumber(value, UINT32_MAX, &n)))
            spec.config.firmwareVersion = static_cast<uint32_t>(n);
        else if (key == "board-ids" && (ok = parseNumber(value, UINT32_MAX, &n)))
            spec.config.boardIds = static_cast<uint32_t>(n);
        else if (key == "device-id" && (ok = parseNumber(value, UINT16_MAX, &n)))
            spec.config.deviceId = static_cast<uint16_t>(n);
        else if (key == "guid" && (ok = parseNumber(value, UINT64_MAX, &n)))
            guid = n;
        else if (key == "tunnel-model" && (ok = parseNumber(value, UINT32_MAX, &n)))
            tunnelModel = n;
        else {
            *error = "bad card setting '" + parts[i] + "'";
            return std::nullopt;
        }
    }
    if (tunnelModel && !guid) {
        *error = "tunnel-model needs a guid";
        return std::nullopt;
    }
    if (guid) {
        spec.config.tunnelGuid = littleEndian(*guid, 8);
        // deviceId is read after every part is parsed, so the default tunnel model follows a
        // device-id given anywhere in the text.
        spec.config.tunnelModel = littleEndian(tunnelModel.value_or(spec.config.deviceId), 4);
    }
    return spec;
}

} // namespace machine
