// The IOMMU of the simulated machine: host memory handed to a PCI device for
// DMA appears to the device at a bus address. Every mapping gets its own
// contiguous bus range above 4 GiB (so the high address words are exercised),
// and ranges are never reused, so a device that touches a buffer after its
// mapping was removed finds nothing instead of someone else's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace sim {

class BusAddressTable {
public:
    static BusAddressTable& instance();

    // Maps `length` bytes at `host`; returns the bus address of the first byte.
    uint64_t map(void* host, uint64_t length);
    // Removes the mapping that starts at `busAddress`; false when there is none.
    bool unmap(uint64_t busAddress);

    // Device side, for a run of accesses: the table is held while this
    // lives, so no mapping can be removed under host bytes it resolved.
    class Hold {
    public:
        explicit Hold(BusAddressTable& table) : mTable(table), mLock(table.mMutex) { }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // The host bytes behind [busAddress, busAddress + length), or null
        // when the range is not inside one mapping.
        uint8_t* resolve(uint64_t busAddress, uint64_t length) const;

    private:
        BusAddressTable& mTable;
        std::lock_guard<std::mutex> mLock;
    };

    // Device side, one access: runs `access` on the host bytes behind
    // [busAddress, busAddress + length) while the mapping is held. False (and
    // `access` not run) when the range is not inside one mapping.
    bool access(uint64_t busAddress, uint64_t length, const std::function<void(uint8_t*)>& access);

    bool isMapped(uint64_t busAddress, uint64_t length);
    size_t mappingCount();

private:
    struct Mapping {
        uint8_t* host;
        uint64_t length;
    };
    std::mutex mMutex;
    std::map<uint64_t, Mapping> mMappings; // bus start -> mapping
    uint64_t mNextBus = 0x1'0000'0000ull;  // above 4 GiB
};

} // namespace sim
