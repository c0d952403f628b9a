// Live-object counts: buffers, and objects made by class name.
#include <DriverKitStandIn/LiveObjects.h>

#include <DriverKit/OSObject.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "LiveCounts.h"

namespace {

// Kept in an atomic, so bufferCreated and bufferFreed take no lock.
std::atomic<size_t> gLiveBuffers { 0 };

struct InstanceCounts {
    std::mutex mutex;
    std::map<const OSMetaClass*, size_t> live;
};

// A function-local static, built on first use whatever order static objects are set up in.
InstanceCounts& instances()
{
    static InstanceCounts counts;
    return counts;
}

} // namespace

namespace driverkit {

size_t liveBufferCount()
{
    return gLiveBuffers.load();
}

// Sums over every metaclass whose getClassName matches, so distinct metaclasses reporting one name
// add together; a null name gives 0.
size_t liveInstanceCount(const char* className)
{
    auto& counts = instances();
    std::lock_guard lock(counts.mutex);
    size_t total = 0;
    for (const auto& [metaClass, count] : counts.live)
        if (className && std::strcmp(metaClass->getClassName(), className) == 0)
            total += count;
    return total;
}

} // namespace driverkit

namespace driverkit::detail {

void bufferCreated()
{
    gLiveBuffers.fetch_add(1);
}

void bufferFreed()
{
    gLiveBuffers.fetch_sub(1);
}

void instanceMade(const OSMetaClass* metaClass)
{
    auto& counts = instances();
    std::lock_guard lock(counts.mutex);
    // operator[] inserts a zero entry for a class seen for the first time.
    ++counts.live[metaClass];
}

void instanceFreed(const OSMetaClass* metaClass)
{
    auto& counts = instances();
    std::lock_guard lock(counts.mutex);
    auto it = counts.live.find(metaClass);
    // A free with no recorded make, or one past zero, is ignored rather than wrapping the count.
    if (it != counts.live.end() && it->second > 0)
        --it->second;
}

} // namespace driverkit::detail
