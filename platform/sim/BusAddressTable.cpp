/*
 * A process-wide, mutex-guarded map from bus start to host range; map hands out ever-rising
 * ranges, and device-side lookups hold the mutex through a Hold.
 */
#include "BusAddressTable.h"

namespace sim {

namespace {
constexpr uint64_t kPage = 4096;
}

BusAddressTable& BusAddressTable::instance()
{
    static BusAddressTable table;
    return table;
}

uint64_t BusAddressTable::map(void* host, uint64_t length)
{
    std::lock_guard lock(mMutex);
    uint64_t bus = mNextBus;
    // Rounded up to whole pages: 5000 bytes take 8192, and with the guard page the next range
    // starts 12288 higher.
    uint64_t span = (length + kPage - 1) / kPage * kPage;
    // A guard page between ranges: an access running off the end of one
    // mapping never lands in the next.
    mNextBus += span + kPage;
    mMappings[bus] = Mapping { static_cast<uint8_t*>(host), length };
    return bus;
}

bool BusAddressTable::unmap(uint64_t busAddress)
{
    std::lock_guard lock(mMutex);
    return mMappings.erase(busAddress) == 1;
}

uint8_t* BusAddressTable::Hold::resolve(uint64_t busAddress, uint64_t length) const
{
    auto& mappings = mTable.mMappings;
    // upper_bound finds the first mapping that starts after the address; the one before it is the
    // only one that can hold it.
    auto it = mappings.upper_bound(busAddress);
    if (it == mappings.begin())
        return nullptr;
    --it;
    uint64_t offset = busAddress - it->first;
    // Compared by subtraction, so busAddress + length cannot wrap; the exact length, not the
    // rounded span, bounds the range.
    if (offset > it->second.length || length > it->second.length - offset)
        return nullptr;
    return it->second.host + offset;
}

bool BusAddressTable::access(uint64_t busAddress, uint64_t length, const std::function<void(uint8_t*)>& fn)
{
    Hold hold(*this);
    uint8_t* host = hold.resolve(busAddress, length);
    if (!host)
        return false;
    fn(host);
    return true;
}

bool BusAddressTable::isMapped(uint64_t busAddress, uint64_t length)
{
    return access(busAddress, length, [](uint8_t*) {});
}

size_t BusAddressTable::mappingCount()
{
    std::lock_guard lock(mMutex);
    return mMappings.size();
}

} // namespace sim
