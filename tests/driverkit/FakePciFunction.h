// A tiny PCI function for the stand-in's tests: a vendor/device id, a
// command register, BAR registers kept in a map, vector 0 a level interrupt
// and vector 1 an MSI, and a way to raise an interrupt.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "PciFunction.h"

class FakePciFunction : public sim::PciFunction {
public:
    FakePciFunction(uint16_t vendor, uint16_t device) : mVendor(vendor), mDevice(device) { }

    uint32_t configRead(uint64_t offset, unsigned width) override
    {
        std::lock_guard lock(mMutex);
        uint32_t dword = offset < 4 ? (uint32_t(mDevice) << 16 | mVendor) : offset < 8 ? mCommand : 0;
        uint32_t value = dword >> (8 * (offset & 3));
        return width == 4 ? value : value & ((1u << (8 * width)) - 1);
    }

    void configWrite(uint64_t offset, unsigned width, uint32_t value) override
    {
        std::lock_guard lock(mMutex);
        if (offset == 4 && width >= 2)
            mCommand = uint16_t(value);
    }

    uint32_t memRead32(uint8_t bar, uint64_t offset) override
    {
        std::lock_guard lock(mMutex);
        auto it = mRegisters.find({ bar, offset });
        return it == mRegisters.end() ? 0xFFFFFFFFu : it->second;
    }

    void memWrite32(uint8_t bar, uint64_t offset, uint32_t value) override
    {
        std::lock_guard lock(mMutex);
        mRegisters[{ bar, offset }] = value;
    }

    bool interruptType(uint32_t index, uint64_t* type) override
    {
        if (index > 1)
            return false;
        *type = index == 0 ? 0x1 : 0x10000;
        return true;
    }

    void setInterruptSink(InterruptSink sink) override
    {
        std::lock_guard lock(mMutex);
        mSink = std::move(sink);
    }

    // Raises vector `index` as the card would (false without a sink).
    bool raise(uint32_t index)
    {
        InterruptSink sink;
        {
            std::lock_guard lock(mMutex);
            sink = mSink;
        }
        if (!sink)
            return false;
        sink(index);
        return true;
    }

    bool hasSink()
    {
        std::lock_guard lock(mMutex);
        return bool(mSink);
    }

    uint16_t command()
    {
        std::lock_guard lock(mMutex);
        return mCommand;
    }

private:
    std::mutex mMutex;
    uint16_t mVendor;
    uint16_t mDevice;
    uint16_t mCommand = 0;
    std::map<std::pair<uint8_t, uint64_t>, uint32_t> mRegisters;
    InterruptSink mSink;
};
