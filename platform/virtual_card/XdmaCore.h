// Register state of the card's XDMA core (BAR1): the channel and SGDMA blocks
// of the channels the card presents, the IRQ block with the user interrupt
// mask and pending bits, and the identifier words. Blocks of channels that do
// not exist, and every unimplemented offset, read 0 and ignore writes.
//
// Only the host-to-card channels move data when Run is set (the card's
// firmware path); the card acts on the run that `write` reports.
#pragma once

#include <array>
#include <cstdint>

#include "CardConfig.h"

namespace vcard {

enum class XdmaChannelId : unsigned { H2C0 = 0, H2C1 = 1, C2H0 = 2, C2H1 = 3 };

struct XdmaChannel {
    bool present = false;
    bool hostToCard = true;
    bool busy = false;
    uint32_t control = 0;
    uint32_t status = 0;          // without the busy bit, which `busy` supplies
    uint32_t completedCount = 0;
    uint32_t interruptEnable = 0;
    uint32_t descLow = 0, descHigh = 0, descAdjacent = 0, descCredits = 0;

    uint64_t descriptorAddress() const { return (uint64_t(descHigh) << 32) | descLow; }
};

class XdmaCore {
public:
    explicit XdmaCore(const XdmaChannels& present);

    // What a BAR1 write asks of the card.
    struct WriteEffect {
        int runStarted = -1;         // index of a channel that went busy
        bool userMaskOpened = false; // user interrupt 0 became unmasked
    };

    uint32_t read(uint64_t offset);  // clear-on-read side effects included
    WriteEffect write(uint64_t offset, uint32_t value);

    XdmaChannel& channel(XdmaChannelId id) { return mChannels[unsigned(id)]; }
    XdmaChannel& channel(unsigned index) { return mChannels[index]; }

    bool userInterruptUnmasked() const;
    void setUserInterruptPending(bool pending) { mUserPending = pending ? 1u : 0u; }
    bool userInterruptPending() const { return mUserPending != 0; }

private:
    XdmaChannel* channelAt(uint32_t target, uint64_t offset);
    uint32_t readChannel(XdmaChannel& ch, uint32_t reg);
    WriteEffect writeChannel(unsigned index, uint32_t reg, uint32_t value);
    uint32_t readSgdma(const XdmaChannel& ch, uint32_t reg) const;
    void writeSgdma(XdmaChannel& ch, uint32_t reg, uint32_t value);
    uint32_t readIrq(uint32_t reg) const;
    WriteEffect writeIrq(uint32_t reg, uint32_t value);

    std::array<XdmaChannel, 4> mChannels;
    uint32_t mUserMask = 0;
    uint32_t mChannelMask = 0;
    uint32_t mUserPending = 0;
};

} // namespace vcard
