// The card's DMA reads of host memory: every access goes through the bus-address
// table (the IOMMU); an address range not inside one mapping fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BusAddressTable.h"

namespace vcard {

inline bool dmaRead(uint64_t bus, void* destination, size_t length)
{
    return sim::BusAddressTable::instance().access(bus, length, [&](uint8_t* host) {
        if (length)
            std::memcpy(destination, host, length);
    });
}

} // namespace vcard
