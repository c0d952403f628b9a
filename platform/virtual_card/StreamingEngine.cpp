/*
 * Runs the streaming engine's registers and its per-transfer DMA. Each table register sets one bit
 * in mTableRegistersWritten, so tablesConfigured can require that all six were written. start,
 * retime and stop change the schedule and bump mGeneration, and nextDeadline derives the next
 * transfer's end from the current timing base. transfer resolves the host-to-card slice, lets
 * cardToHostSide write the looped-back output either at once or from held copies, then advances
 * the counters and decides the coalesced interrupt.
 */
#include "StreamingEngine.h"

#include <cstdio>

#include "CardRegisters.h"
#include "SampleFrames.h"
#include "StreamTiming.h"
#include "XdmaDescriptor.h"

namespace vcard {

namespace {
// Six bits, one for each address or count register that writeRegister latches.
constexpr unsigned kAllTableRegisters = 0x3F;

std::string describe(const char* what, uint32_t index, uint64_t bus)
{
    char text[128];
    // snprintf cuts an over-long text to fit the buffer.
    std::snprintf(text, sizeof text, "%s (descriptor %u, bus 0x%llx)", what, index, (unsigned long long)bus);
    return text;
}
} // namespace

void StreamingEngine::writeRegister(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case reg::kH2CTableAddrLo: mH2CAddrLo = value; mTableRegistersWritten |= 0x01; break;
    case reg::kH2CTableAddrHi: mH2CAddrHi = value; mTableRegistersWritten |= 0x02; break;
    case reg::kH2CTableCount: mH2CCount = value; mTableRegistersWritten |= 0x04; break;
    case reg::kC2HTableAddrLo: mC2HAddrLo = value; mTableRegistersWritten |= 0x08; break;
    case reg::kC2HTableAddrHi: mC2HAddrHi = value; mTableRegistersWritten |= 0x10; break;
    case reg::kC2HTableCount: mC2HCount = value; mTableRegistersWritten |= 0x20; break;
    // The current indices take only a reset.
    case reg::kH2CCurrentIndex: if (value == 0) mH2CIndex = 0; break;
    case reg::kC2HCurrentIndex: if (value == 0) mC2HIndex = 0; break;
    default: break;
    }
}

uint32_t StreamingEngine::readRegister(uint32_t offset)
{
    switch (offset) {
    case reg::kH2CTableAddrLo: return mH2CAddrLo;
    case reg::kH2CTableAddrHi: return mH2CAddrHi;
    case reg::kH2CTableCount: return mH2CCount;
    case reg::kC2HTableAddrLo: return mC2HAddrLo;
    case reg::kC2HTableAddrHi: return mC2HAddrHi;
    case reg::kC2HTableCount: return mC2HCount;
    case reg::kH2CCurrentIndex:
    case reg::kC2HCurrentIndex: {
        unsigned which = offset == reg::kH2CCurrentIndex ? 0 : 1;
        // Injected values are used up one per read before the real index shows again. For example,
        // injecting 5 for 2 reads returns 5, 5 and then the live index.
        if (mInjectedReads[which]) {
            --mInjectedReads[which];
            return mInjectedIndex[which];
        }
        return which == 0 ? mH2CIndex : mC2HIndex;
    }
    default: return 0;
    }
}

bool StreamingEngine::tablesConfigured() const
{
    // Writing a zero count keeps the engine from being configured, even after all six registers
    // have been written.
    return mTableRegistersWritten == kAllTableRegisters && mH2CCount != 0 && mC2HCount != 0;
}

void StreamingEngine::start(uint64_t now, uint32_t rate, uint32_t frames)
{
    mRunning = true;
    retime(now, rate, frames);
}

void StreamingEngine::retime(uint64_t now, uint32_t rate, uint32_t frames)
{
    ++mGeneration;
    mStart = now;
    mSinceStart = 0;
    mLaggingSlices.clear(); // held slices have the old length; the lag starts over
    mRate = rate;
    mFrames = frames;
}

void StreamingEngine::stop()
{
    ++mGeneration;
    mRunning = false;
}

uint64_t StreamingEngine::nextDeadline(uint32_t numer, uint32_t denom) const
{
    // Uses mSinceStart + 1 because the deadline is the end of the next transfer. For example, 32
    // frames at 48000 Hz with one-nanosecond ticks ends transfer 1 at 3.2e10 / 48000 = 666666
    // ticks (truncated) after mStart.
    return mStart + ticksUntilTransfer(mSinceStart + 1, mFrames, mRate, numer, denom);
}

void StreamingEngine::injectIndexRead(IndexRegister which, uint32_t value, unsigned reads)
{
    unsigned i = which == IndexRegister::H2C ? 0 : 1;
    mInjectedIndex[i] = value;
    mInjectedReads[i] = reads;
}

// What differs between the two sides of a transfer: their descriptor table,
// slice length, which descriptor address is theirs, and their faults.
struct StreamingEngine::Direction {
    uint64_t table;
    size_t sliceBytes;
    uint64_t XdmaDescriptor::*address;
    FaultKind unreadable, invalid, unmapped;
    const char* unreadableText;
    const char* invalidText;
    const char* unmappedText;
};

StreamingEngine::Outcome StreamingEngine::transfer(unsigned channels, bool busMaster, uint64_t now,
                                                   std::vector<CardFault>& faults)
{
    Outcome outcome;
    // The counts may have been rewritten smaller since the last transfer. For example, index 7
    // with a new count of 4 restarts at 0.
    if (mH2CIndex >= mH2CCount)
        mH2CIndex = 0;
    if (mC2HIndex >= mC2HCount)
        mC2HIndex = 0;

    // Held for the whole transfer, so both resolved slices and the loopback copy use the table
    // under one hold.
    sim::BusAddressTable::Hold bus(sim::BusAddressTable::instance());
    const uint8_t* input = nullptr;
    if (!busMaster) {
        // With bus mastering off, no descriptor is read and input stays null. Both indices and the
        // counters still advance, so timing keeps going.
        faults.push_back({ FaultKind::BusMasterDisabled, now, 0, mH2CIndex, "transfer with bus mastering off" });
        outcome.errorBits |= reg::kErrorBusMaster;
    } else {
        const Direction hostToCard { (uint64_t(mH2CAddrHi) << 32) | mH2CAddrLo,
                                     size_t(mFrames) * kH2CFrameBytes,
                                     &XdmaDescriptor::source,
                                     FaultKind::H2CDescriptorUnreadable,
                                     FaultKind::H2CDescriptorInvalid,
                                     FaultKind::H2CSourceUnmapped,
                                     "host-to-card descriptor not mapped",
                                     "host-to-card descriptor invalid",
                                     "host-to-card source not mapped" };
        input = resolveSlice(bus, hostToCard, mH2CIndex, now, faults, outcome.errorBits);
    }
    // Advances even when the slice failed, so a bad descriptor is skipped instead of retried.
    mH2CIndex = mH2CCount ? (mH2CIndex + 1) % mH2CCount : 0;

    cardToHostSide(bus, input, busMaster, channels, now, faults, outcome.errorBits);
    ++mFrameCounter;
    ++mTransfers;
    ++mSinceStart;
    // With coalescing set to 4, transfers 4, 8, 12 and so on raise the interrupt. setCoalescing
    // never stores 0.
    if (++mSinceInterrupt >= mCoalescing) {
        mSinceInterrupt = 0;
        outcome.interrupt = true;
    }
    return outcome;
}

uint8_t* StreamingEngine::resolveSlice(const sim::BusAddressTable::Hold& bus, const Direction& direction,
                                       uint32_t index, uint64_t now, std::vector<CardFault>& faults,
                                       uint32_t& errors) const
{
    auto fail = [&](FaultKind kind, uint64_t address, const char* what) -> uint8_t* {
        faults.push_back({ kind, now, address, index, describe(what, index, address) });
        errors |= errorBitsFor(kind);
        return nullptr;
    };
    // Descriptor i sits at table + i × kBytes. For example, index 3 is read at table + 3 × kBytes.
    uint64_t at = direction.table + uint64_t(index) * XdmaDescriptor::kBytes;
    const uint8_t* raw = bus.resolve(at, XdmaDescriptor::kBytes);
    if (!raw)
        return fail(direction.unreadable, at, direction.unreadableText);
    XdmaDescriptor d = XdmaDescriptor::fromBytes(raw);
    // The byte count must match exactly. For example, 32 frames need 4096 bytes host-to-card and
    // 2048 card-to-host.
    if (!d.hasMagic() || d.byteCount() != direction.sliceBytes)
        return fail(direction.invalid, at, direction.invalidText);
    // The pointer-to-member picks either source or destination, so one routine serves both
    // directions.
    uint64_t address = d.*direction.address;
    uint8_t* slice = bus.resolve(address, direction.sliceBytes);
    if (!slice)
        return fail(direction.unmapped, address, direction.unmappedText);
    return slice;
}

void StreamingEngine::cardToHostSide(const sim::BusAddressTable::Hold& bus, const uint8_t* input, bool busMaster,
                                     unsigned channels, uint64_t now, std::vector<CardFault>& faults,
                                     uint32_t& errors)
{
    // With no lag and nothing held, this transfer's slice is written at once. If the lag was just
    // lowered to 0, held slices remain and the else branch drains all of them.
    if (mC2HLag == 0 && mLaggingSlices.empty()) {
        if (busMaster)
            transferCardToHost(bus, mC2HIndex, input, channels, now, faults, errors);
        advanceCardToHost();
    } else {
        // The card holds a copy of each slice it read and writes the slices
        // it is behind on; a smaller lag catches up at once.
        if (input)
            mLaggingSlices.emplace_back(input, input + size_t(mFrames) * kH2CFrameBytes);
        else
            mLaggingSlices.emplace_back();
        // With a lag of 2, the first two transfers only queue their slices. The third raises the
        // queue to 3 and writes slice 1. With bus mastering off, a due slice is dropped but its
        // index still advances.
        while (mLaggingSlices.size() > mC2HLag) {
            const std::vector<uint8_t>& held = mLaggingSlices.front();
            if (busMaster)
                transferCardToHost(bus, mC2HIndex, held.empty() ? nullptr : held.data(), channels, now, faults,
                                   errors);
            mLaggingSlices.pop_front();
            advanceCardToHost();
        }
    }
}

void StreamingEngine::transferCardToHost(const sim::BusAddressTable::Hold& bus, uint32_t index,
                                         const uint8_t* input, unsigned channels, uint64_t now,
                                         std::vector<CardFault>& faults, uint32_t& errors)
{
    const Direction cardToHost { (uint64_t(mC2HAddrHi) << 32) | mC2HAddrLo,
                                 size_t(mFrames) * kC2HFrameBytes,
                                 &XdmaDescriptor::destination,
                                 FaultKind::C2HDescriptorUnreadable,
                                 FaultKind::C2HDescriptorInvalid,
                                 FaultKind::C2HDestinationUnmapped,
                                 "card-to-host descriptor not mapped",
                                 "card-to-host descriptor invalid",
                                 "card-to-host destination not mapped" };
    // If the card-to-host descriptor or its destination fails, the host buffer is left untouched.
    // A null input writes silence.
    if (uint8_t* output = resolveSlice(bus, cardToHost, index, now, faults, errors))
        loopbackFrames(input, output, mFrames, channels);
}

} // namespace vcard
