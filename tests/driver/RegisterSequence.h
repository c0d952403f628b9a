// Register sequences as readable text, so that a test compares what reached
// the card with what it expects and a mismatch shows the whole sequence.
//   "W0 0x500=0x0"   a write of BAR0 offset 0x500
//   "R1 0x2040"      a read of BAR1 offset 0x2040
//   "CR 0x4" / "CW 0x4=0x6"   configuration space read / write
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "AccessRecord.h"

namespace seq {

inline std::string W(unsigned bar, uint64_t offset, uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "W%u 0x%llx=0x%x", bar, (unsigned long long)offset, value);
    return text;
}

inline std::string R(unsigned bar, uint64_t offset)
{
    char text[64];
    std::snprintf(text, sizeof text, "R%u 0x%llx", bar, (unsigned long long)offset);
    return text;
}

inline std::string CR(uint64_t offset)
{
    char text[64];
    std::snprintf(text, sizeof text, "CR 0x%llx", (unsigned long long)offset);
    return text;
}

inline std::string CW(uint64_t offset, uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "CW 0x%llx=0x%x", (unsigned long long)offset, value);
    return text;
}

inline std::string describe(const vcard::RegisterAccess& a)
{
    if (a.space == vcard::AccessSpace::Config) {
        return a.write ? CW(a.offset, a.value) : CR(a.offset);
    }
    return a.write ? W(a.bar, a.offset, a.value) : R(a.bar, a.offset);
}

inline std::vector<std::string> describe(const std::vector<vcard::RegisterAccess>& accesses)
{
    std::vector<std::string> out;
    out.reserve(accesses.size());
    for (const auto& a : accesses) {
        out.push_back(describe(a));
    }
    return out;
}

// Appends `count` copies of `item`.
inline void repeat(std::vector<std::string>& out, const std::string& item, size_t count)
{
    out.insert(out.end(), count, item);
}

} // namespace seq
