// The card's record of every register access it was asked to make, in order,
// so that tests can compare a driver's sequences with what reached the card.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vcard {

enum class AccessSpace { Config, Memory };

struct RegisterAccess {
    AccessSpace space;
    uint8_t bar;       // memory accesses only
    uint64_t offset;
    unsigned width;    // bytes
    uint32_t value;    // written, or returned to the reader
    bool write;
    bool refused;      // outside a BAR, misaligned, memory space off, removed
    uint64_t ticks;    // sim::Time of the access

    bool isRead(uint8_t b, uint64_t off) const { return space == AccessSpace::Memory && !write && bar == b && offset == off; }
    bool isWrite(uint8_t b, uint64_t off) const { return space == AccessSpace::Memory && write && bar == b && offset == off; }
};

using AccessFilter = std::function<bool(const RegisterAccess&)>;

// Not locked itself: the card holds its lock around every call.
class AccessRecord {
public:
    void add(const RegisterAccess& access)
    {
        if (mEnabled)
            mAccesses.push_back(access);
    }
    std::vector<RegisterAccess> matching(const AccessFilter& filter) const
    {
        std::vector<RegisterAccess> out;
        for (const auto& a : mAccesses)
            if (!filter || filter(a))
                out.push_back(a);
        return out;
    }
    void clear() { mAccesses.clear(); }
    // A long real-time run can switch the record off to keep memory flat
    // and register accesses cheap.
    void setEnabled(bool enabled) { mEnabled = enabled; }
    bool enabled() const { return mEnabled; }

private:
    bool mEnabled = true;
    std::vector<RegisterAccess> mAccesses;
};

} // namespace vcard
