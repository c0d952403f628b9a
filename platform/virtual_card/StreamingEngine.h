// The card's audio streaming engine: the descriptor-table and current-index
// registers (BAR0 0x210-0x22C), the transfer clock, and one transfer.
//
// While running, transfer n ends at start + n x framesPerTransfer / rate.
// Each transfer reads host-to-card descriptor i (table + 32 i) and its slice,
// reads card-to-host descriptor j and writes one looped-back slice to its
// destination, then advances both indices modulo their descriptor counts and
// the 8-bit frame counter. Descriptors must carry the magic 0xAD4B and the
// slice length (frames x 128 host-to-card, frames x 64 card-to-host). A
// failed check or an unmapped address is a fault; timing goes on regardless.
// With a card-to-host lag of L, each card-to-host slice is written L transfers
// after its host-to-card slice was read, so the card-to-host index trails.
//
// A transfer holds the bus-address table throughout, resolves both slices to
// host memory and loops the samples back from one to the other directly.
//
// Not locked itself: the card calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "BusAddressTable.h"
#include "CardFault.h"

namespace vcard {

enum class IndexRegister { H2C, C2H };

class StreamingEngine {
public:
    void writeRegister(uint32_t offset, uint32_t value); // 0x210-0x22C
    uint32_t readRegister(uint32_t offset);              // index reads consume injected values

    // Both tables have address and a non-zero count: the engine may run.
    bool tablesConfigured() const;
    bool running() const { return mRunning; }
    uint32_t rate() const { return mRate; }
    uint32_t framesPerTransfer() const { return mFrames; }

    // start and retime begin a new timing base at `now`; every call that
    // changes the schedule bumps the generation, so an outdated scheduled
    // transfer can recognise itself.
    void start(uint64_t now, uint32_t rate, uint32_t frames);
    void retime(uint64_t now, uint32_t rate, uint32_t frames);
    void stop();
    uint64_t generation() const { return mGeneration; }
    uint64_t nextDeadline(uint32_t numer, uint32_t denom) const;

    struct Outcome {
        uint32_t errorBits = 0;
        bool interrupt = false; // this transfer raises the timing interrupt
    };
    Outcome transfer(unsigned channels, bool busMaster, uint64_t now, std::vector<CardFault>& faults);

    uint8_t frameCounter() const { return mFrameCounter; }
    uint64_t transfersCompleted() const { return mTransfers; }
    uint32_t currentIndex(IndexRegister which) const { return which == IndexRegister::H2C ? mH2CIndex : mC2HIndex; }

    // One interrupt every `transfers` transfers (1: every transfer).
    void setCoalescing(unsigned transfers) { mCoalescing = transfers ? transfers : 1; }
    // The next `reads` reads of an index register return `value`.
    void injectIndexRead(IndexRegister which, uint32_t value, unsigned reads);
    // The card-to-host side runs `transfers` behind the host-to-card side.
    void setCardToHostLag(unsigned transfers) { mC2HLag = transfers; }

private:
    struct Direction;
    // The host bytes of descriptor `index`'s slice, checked; null (and a
    // fault) when the descriptor or its slice cannot be used.
    uint8_t* resolveSlice(const sim::BusAddressTable::Hold& bus, const Direction& direction, uint32_t index,
                          uint64_t now, std::vector<CardFault>& faults, uint32_t& errors) const;
    // This transfer's card-to-host slice from `input` (null: silence), or
    // with a lag the slices now due.
    void cardToHostSide(const sim::BusAddressTable::Hold& bus, const uint8_t* input, bool busMaster,
                        unsigned channels, uint64_t now, std::vector<CardFault>& faults, uint32_t& errors);
    void transferCardToHost(const sim::BusAddressTable::Hold& bus, uint32_t index, const uint8_t* input,
                            unsigned channels, uint64_t now, std::vector<CardFault>& faults, uint32_t& errors);
    void advanceCardToHost() { mC2HIndex = mC2HCount ? (mC2HIndex + 1) % mC2HCount : 0; }

    uint32_t mH2CAddrLo = 0, mH2CAddrHi = 0, mH2CCount = 0;
    uint32_t mC2HAddrLo = 0, mC2HAddrHi = 0, mC2HCount = 0;
    unsigned mTableRegistersWritten = 0; // one bit per address/count register
    uint32_t mH2CIndex = 0, mC2HIndex = 0;

    bool mRunning = false;
    uint64_t mGeneration = 0;
    uint64_t mStart = 0;        // ticks of the current timing base
    uint64_t mSinceStart = 0;   // transfers since the timing base
    uint32_t mRate = 44100;
    uint32_t mFrames = 32;

    uint8_t mFrameCounter = 0;
    uint64_t mTransfers = 0;
    unsigned mCoalescing = 1;
    unsigned mSinceInterrupt = 0;

    uint32_t mInjectedIndex[2] = { 0, 0 };
    unsigned mInjectedReads[2] = { 0, 0 };

    // Host-to-card slices read but not yet looped back while the card-to-host
    // side lags (an empty slice loops back silence).
    unsigned mC2HLag = 0;
    std::deque<std::vector<uint8_t>> mLaggingSlices;
};

} // namespace vcard
