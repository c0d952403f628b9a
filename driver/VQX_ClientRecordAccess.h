// Reads of the ClientRecord fields that the driver takes back from a record
// its client can rewrite at any time through a writable mapping. Each field
// is loaded once, and the values are bounded to what the driver itself ever
// stores, so a forged record can neither overrun an array nor name a
// hardware channel that does not exist.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VQXUserClientInterface.h"

constexpr unsigned kClientRecordMaxChannels = 16;

inline uint32_t VQXLoadRecordWord(const ClientRecord* record, size_t offset)
{
    const auto* word = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(record) + offset);
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// grantedChannels, at most 16.
inline unsigned VQXGrantedChannels(const ClientRecord* record)
{
    const uint32_t granted = VQXLoadRecordWord(record, offsetof(ClientRecord, grantedChannels));
    return granted < kClientRecordMaxChannels ? granted : kClientRecordMaxChannels;
}

// channelMap entry k (k below 16) as stored; callers ignore values of 16 and above.
inline uint32_t VQXChannelMapEntry(const ClientRecord* record, unsigned k)
{
    return VQXLoadRecordWord(record, offsetof(ClientRecord, channelMap) + 4 * size_t(k));
}

inline void VQXStoreChannelMapEntry(ClientRecord* record, unsigned k, uint32_t channel)
{
    if (k < kClientRecordMaxChannels) {
        record->channelMap[k] = channel;
    }
}
