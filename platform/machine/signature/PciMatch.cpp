/*
 * Parses and formats space-separated PCI match lists of value&mask entries, and answers set
 * questions over them using only the bits each mask keeps. Parsing turns text into entries and
 * drops any malformed one. Formatting writes entries back in hexadecimal. Matching, covering and
 * intersection compare values only under their masks.
 */
#include "PciMatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace codesign {

namespace {

// Base 0 takes hex ("0x"), octal (leading "0") or decimal. A sign is refused first, because
// strtoull would take "-1" and wrap it to a huge value.
bool parseWord(const std::string& text, uint32_t* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end != '\0' || value > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

std::vector<PciMatch> parsePciMatchList(const std::string& text)
{
    std::vector<PciMatch> list;
    std::istringstream words(text);
    for (std::string entry; words >> entry;) {
        PciMatch m;
        const auto amp = entry.find('&');
        // Without '&' the entry keeps the all-ones mask. If either half fails to parse, the whole
        // entry is dropped.
        const bool ok = amp == std::string::npos
            ? parseWord(entry, &m.value)
            : parseWord(entry.substr(0, amp), &m.value) && parseWord(entry.substr(amp + 1), &m.mask);
        if (ok)
            list.push_back(m);
    }
    return list;
}

std::string formatPciMatchList(const std::vector<PciMatch>& list)
{
    std::string text;
    for (const auto& m : list) {
        char entry[32];
        // Bits the mask ignores print as zero: value 0x12345678 with mask 0x0000FFFF prints
        // "0x00005678&0x0000FFFF".
        std::snprintf(entry, sizeof entry, "0x%08X&0x%08X", m.value & m.mask, m.mask);
        text += (text.empty() ? "" : " ") + std::string(entry);
    }
    return text;
}

bool pciMatches(const std::vector<PciMatch>& list, uint32_t id)
{
    return std::any_of(list.begin(), list.end(), [&](const PciMatch& m) { return (id & m.mask) == (m.value & m.mask); });
}

bool pciCovers(const std::vector<PciMatch>& list, const PciMatch& entry)
{
    // An entry of the list that asks nothing the given entry leaves open,
    // and agrees with it on what both ask.
    return std::any_of(list.begin(), list.end(), [&](const PciMatch& m) {
        return (m.mask & ~entry.mask) == 0 && ((m.value ^ entry.value) & m.mask) == 0;
    });
}

std::vector<PciMatch> pciIntersection(const std::vector<PciMatch>& a, const std::vector<PciMatch>& b)
{
    std::vector<PciMatch> both;
    for (const auto& x : a)
        for (const auto& y : b) {
            if (((x.value ^ y.value) & x.mask & y.mask) != 0)
                continue; // no id matches both
            // The masks combine. For example, 0x1234&0xFFFF with 0xABCD0000&0xFFFF0000 gives
            // 0xABCD1234&0xFFFFFFFF.
            PciMatch m { (x.value & x.mask) | (y.value & y.mask), x.mask | y.mask };
            if (std::find(both.begin(), both.end(), m) == both.end())
                both.push_back(m);
        }
    return both;
}

} // namespace codesign
