// Helpers for the virtual card's tests: a fixture on simulated time, host
// buffers mapped in the bus-address table, and a descriptor-table rig that
// sets streaming up the way the driver does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <memory>
#include <vector>

#include "BusAddressTable.h"
#include "CardRegisters.h"
#include "ConfigSpace.h"
#include "SampleFrames.h"
#include "SimTime.h"
#include "VirtualCard.h"
#include "XdmaRegisters.h"

namespace vcard::test {

// Host memory the card may reach by DMA while it is mapped.
class HostBuffer {
public:
    explicit HostBuffer(size_t length)
        : bytes(length, 0)
        , bus(sim::BusAddressTable::instance().map(bytes.data(), length))
    {
    }
    ~HostBuffer() { unmap(); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    void unmap()
    {
        if (mapped)
            sim::BusAddressTable::instance().unmap(bus);
        mapped = false;
    }
    uint32_t word(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    void setWord(size_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void setQuad(size_t offset, uint64_t v) { std::memcpy(bytes.data() + offset, &v, 8); }

    std::vector<uint8_t> bytes;
    uint64_t bus;
    bool mapped = true;
};

// Writes one descriptor as the driver builds them: control 0xAD4B0003.
inline void writeDescriptor(HostBuffer& table, size_t index, uint32_t length, uint64_t source, uint64_t destination,
                            uint32_t control = 0xAD4B0003)
{
    size_t at = index * 32;
    table.setWord(at + 0, control);
    table.setWord(at + 4, length);
    table.setQuad(at + 8, source);
    table.setQuad(at + 16, destination);
    table.setQuad(at + 24, 0);
}

class CardTest : public ::testing::Test {
protected:
    static constexpr uint64_t kStart = 1'000'000'000;

    void SetUp() override { sim::Time::instance().useSimulated(1, 1, kStart); }

    std::unique_ptr<VirtualCard> makeCard(CardConfig config = {}, bool enableMemory = true)
    {
        auto card = std::make_unique<VirtualCard>(std::move(config));
        if (enableMemory)
            card->configWrite(cfg::kCommand, 2, cfg::kCommandMemorySpace | cfg::kCommandBusMaster);
        return card;
    }

    static uint32_t rd(VirtualCard& card, uint64_t offset, uint8_t bar = 0) { return card.memRead32(bar, offset); }
    static void wr(VirtualCard& card, uint64_t offset, uint32_t value, uint8_t bar = 0)
    {
        card.memWrite32(bar, offset, value);
    }
    static void advanceMicroseconds(uint64_t us) { sim::Time::instance().advanceNanoseconds(us * 1000); }
};

// Two rings and two descriptor tables of `count` transfers, built and handed
// to the card as the driver does, on a card with the newer register layout.
struct StreamRig {
    StreamRig(VirtualCard& card, uint32_t frames, uint32_t count)
        : card(card)
        , frames(frames)
        , count(count)
        , h2cRing(size_t(frames) * kH2CFrameBytes * count)
        , c2hRing(size_t(frames) * kC2HFrameBytes * count)
        , h2cTable(size_t(count) * 32)
        , c2hTable(size_t(count) * 32)
        , writeBack(32)
    {
        for (uint32_t i = 0; i < count; ++i) {
            writeDescriptor(h2cTable, i, h2cSlice(), h2cRing.bus + uint64_t(i) * h2cSlice(), 0);
            writeDescriptor(c2hTable, i, c2hSlice(), writeBack.bus, c2hRing.bus + uint64_t(i) * c2hSlice());
        }
    }

    uint32_t h2cSlice() const { return frames * uint32_t(kH2CFrameBytes); }
    uint32_t c2hSlice() const { return frames * uint32_t(kC2HFrameBytes); }

    void programTables()
    {
        card.memWrite32(0, reg::kH2CTableAddrLo, uint32_t(h2cTable.bus));
        card.memWrite32(0, reg::kH2CTableAddrHi, uint32_t(h2cTable.bus >> 32));
        card.memWrite32(0, reg::kH2CTableCount, count);
        card.memWrite32(0, reg::kC2HTableAddrLo, uint32_t(c2hTable.bus));
        card.memWrite32(0, reg::kC2HTableAddrHi, uint32_t(c2hTable.bus >> 32));
        card.memWrite32(0, reg::kC2HTableCount, count);
    }

    // Rate code, frames per transfer, tables, interrupts enabled and
    // unmasked, then streaming enable.
    void start(uint32_t rateCode = 4)
    {
        card.memWrite32(0, reg::kFramesPerTransfer, frames);
        card.memWrite32(0, reg::kAudioControl, rateCode << reg::kRateCodeShift);
        programTables();
        card.memWrite32(0, card.layout().interruptEnable, 0xFFFFFFFF);
        card.memWrite32(1, xdma::kIrqBlock + xdma::kIrqUserMaskW1S, 0xFFFFFFFF);
        card.memWrite32(0, reg::kAudioControl, (rateCode << reg::kRateCodeShift) | reg::kStreamingEnable);
    }
    void stop() { card.memWrite32(0, reg::kAudioControl, card.memRead32(0, reg::kAudioControl) & ~reg::kStreamingEnable); }

    VirtualCard& card;
    uint32_t frames, count;
    HostBuffer h2cRing, c2hRing, h2cTable, c2hTable, writeBack;
};

} // namespace vcard::test
