// PCI match lists as personalities ("IOPCIMatch") and the PCI transport
// entitlement ("IOPCIPrimaryMatch") write them: entries "0xDDDDVVVV&0xMMMMMMMM"
// (device id in the high half, vendor id in the low half; without a mask all
// bits count) separated by spaces. An id matches an entry when
// (id & mask) == (value & mask), and a list when it matches any entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codesign {

struct PciMatch {
    uint32_t value = 0;
    uint32_t mask = 0xFFFFFFFFu;
    bool operator==(const PciMatch&) const = default;
};

// The well-formed entries of a list (a malformed entry matches nothing).
std::vector<PciMatch> parsePciMatchList(const std::string& text);
std::string formatPciMatchList(const std::vector<PciMatch>& list);

bool pciMatches(const std::vector<PciMatch>& list, uint32_t id);
// True when every id that `entry` matches is matched by `list`.
bool pciCovers(const std::vector<PciMatch>& list, const PciMatch& entry);
// A list matching exactly the ids that both lists match.
std::vector<PciMatch> pciIntersection(const std::vector<PciMatch>& a, const std::vector<PciMatch>& b);

} // namespace codesign
