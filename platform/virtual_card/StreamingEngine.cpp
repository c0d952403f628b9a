#include "StreamingEngine.h"

#include <cstdio>

#include "CardRegisters.h"
#include "HostDma.h"
#include "SampleFrames.h"
#include "StreamTiming.h"
#include "XdmaDescriptor.h"

namespace vcard {

namespace {
constexpr unsigned kAllTableRegisters = 0x3F;

std::string describe(const char* what, uint32_t index, uint64_t bus)
{
    char text[128];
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
    return mStart + ticksUntilTransfer(mSinceStart + 1, mFrames, mRate, numer, denom);
}

void StreamingEngine::injectIndexRead(IndexRegister which, uint32_t value, unsigned reads)
{
    unsigned i = which == IndexRegister::H2C ? 0 : 1;
    mInjectedIndex[i] = value;
    mInjectedReads[i] = reads;
}

StreamingEngine::Outcome StreamingEngine::transfer(unsigned channels, bool busMaster, uint64_t now,
                                                   std::vector<CardFault>& faults)
{
    Outcome outcome;
    if (mH2CIndex >= mH2CCount)
        mH2CIndex = 0;
    if (mC2HIndex >= mC2HCount)
        mC2HIndex = 0;

    bool haveInput = false;
    if (!busMaster) {
        faults.push_back({ FaultKind::BusMasterDisabled, now, 0, mH2CIndex, "transfer with bus mastering off" });
        outcome.errorBits |= reg::kErrorBusMaster;
    } else {
        haveInput = transferHostToCard(mH2CIndex, now, faults, outcome.errorBits);
    }
    mH2CIndex = mH2CCount ? (mH2CIndex + 1) % mH2CCount : 0;

    cardToHostSide(haveInput, busMaster, channels, now, faults, outcome.errorBits);
    ++mFrameCounter;
    ++mTransfers;
    ++mSinceStart;
    if (++mSinceInterrupt >= mCoalescing) {
        mSinceInterrupt = 0;
        outcome.interrupt = true;
    }
    return outcome;
}

bool StreamingEngine::transferHostToCard(uint32_t index, uint64_t now, std::vector<CardFault>& faults, uint32_t& errors)
{
    auto fail = [&](FaultKind kind, uint64_t bus, const char* what) {
        faults.push_back({ kind, now, bus, index, describe(what, index, bus) });
        errors |= errorBitsFor(kind);
        return false;
    };
    uint64_t table = (uint64_t(mH2CAddrHi) << 32) | mH2CAddrLo;
    uint64_t at = table + uint64_t(index) * XdmaDescriptor::kBytes;
    uint8_t raw[XdmaDescriptor::kBytes];
    if (!dmaRead(at, raw, sizeof raw))
        return fail(FaultKind::H2CDescriptorUnreadable, at, "host-to-card descriptor not mapped");
    XdmaDescriptor d = XdmaDescriptor::fromBytes(raw);
    size_t length = size_t(mFrames) * kH2CFrameBytes;
    if (!d.hasMagic() || d.byteCount() != length)
        return fail(FaultKind::H2CDescriptorInvalid, at, "host-to-card descriptor invalid");
    mH2CSlice.resize(length);
    if (!dmaRead(d.source, mH2CSlice.data(), length))
        return fail(FaultKind::H2CSourceUnmapped, d.source, "host-to-card source not mapped");
    return true;
}

void StreamingEngine::cardToHostSide(bool haveInput, bool busMaster, unsigned channels, uint64_t now,
                                     std::vector<CardFault>& faults, uint32_t& errors)
{
    if (mC2HLag == 0 && mLaggingSlices.empty()) {
        if (busMaster)
            transferCardToHost(mC2HIndex, haveInput ? mH2CSlice.data() : nullptr, channels, now, faults,
                               errors);
        advanceCardToHost();
    } else {
        // The card-to-host side writes the slices it is behind on; a smaller
        // lag catches up at once.
        mLaggingSlices.push_back(haveInput ? mH2CSlice : std::vector<uint8_t> {});
        while (mLaggingSlices.size() > mC2HLag) {
            const std::vector<uint8_t>& input = mLaggingSlices.front();
            if (busMaster)
                transferCardToHost(mC2HIndex, input.empty() ? nullptr : input.data(), channels, now, faults,
                                   errors);
            mLaggingSlices.pop_front();
            advanceCardToHost();
        }
    }
}

void StreamingEngine::transferCardToHost(uint32_t index, const uint8_t* input, unsigned channels, uint64_t now,
                                         std::vector<CardFault>& faults, uint32_t& errors)
{
    auto fail = [&](FaultKind kind, uint64_t bus, const char* what) {
        faults.push_back({ kind, now, bus, index, describe(what, index, bus) });
        errors |= errorBitsFor(kind);
    };
    uint64_t table = (uint64_t(mC2HAddrHi) << 32) | mC2HAddrLo;
    uint64_t at = table + uint64_t(index) * XdmaDescriptor::kBytes;
    uint8_t raw[XdmaDescriptor::kBytes];
    if (!dmaRead(at, raw, sizeof raw))
        return fail(FaultKind::C2HDescriptorUnreadable, at, "card-to-host descriptor not mapped");
    XdmaDescriptor d = XdmaDescriptor::fromBytes(raw);
    size_t length = size_t(mFrames) * kC2HFrameBytes;
    if (!d.hasMagic() || d.byteCount() != length)
        return fail(FaultKind::C2HDescriptorInvalid, at, "card-to-host descriptor invalid");
    mC2HSlice.resize(length);
    loopbackFrames(input, mC2HSlice.data(), mFrames, channels);
    if (!dmaWrite(d.destination, mC2HSlice.data(), length))
        fail(FaultKind::C2HDestinationUnmapped, d.destination, "card-to-host destination not mapped");
}

} // namespace vcard
