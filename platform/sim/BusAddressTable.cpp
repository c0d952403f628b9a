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

bool BusAddressTable::access(uint64_t busAddress, uint64_t length, const std::function<void(uint8_t*)>& fn)
{
    std::lock_guard lock(mMutex);
    auto it = mMappings.upper_bound(busAddress);
    if (it == mMappings.begin())
        return false;
    --it;
    uint64_t offset = busAddress - it->first;
    if (offset > it->second.length || length > it->second.length - offset)
        return false;
    fn(it->second.host + offset);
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
