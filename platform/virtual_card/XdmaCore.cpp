/*
 * Models the XDMA core's registers: four channels, their SGDMA descriptor-address blocks, and the
 * IRQ block's user and channel masks. The high bits of a BAR1 offset pick a target, and read and
 * write pass the access to a helper for that block. Missing channels, unknown targets and unknown
 * registers read 0 and drop writes. A write only changes register state. It returns a WriteEffect
 * saying that a host-to-card run started or that the user-interrupt mask opened, and the caller
 * schedules the run or delivers the interrupt.
 */
#include "XdmaCore.h"

#include "XdmaRegisters.h"

namespace vcard {

using namespace xdma;

// Indices 0-1 are the host-to-card channels and 2-3 the card-to-host ones. Only 2 and 3 are marked
// card-to-host here, and writeChannel never starts a run on such a channel.
XdmaCore::XdmaCore(const XdmaChannels& present)
{
    mChannels[0].present = present.h2c0;
    mChannels[1].present = present.h2c1;
    mChannels[2].present = present.c2h0;
    mChannels[3].present = present.c2h1;
    mChannels[2].hostToCard = mChannels[3].hostToCard = false;
}

bool XdmaCore::userInterruptUnmasked() const
{
    return mUserMask & kUserInterrupt0;
}

// Channel (or SGDMA) block at `offset` for a channel target; null when the
// channel does not exist.
XdmaChannel* XdmaCore::channelAt(uint32_t target, uint64_t offset)
{
    // Bits 8-11 of the offset pick the channel within the target, and the low byte picks the
    // register. Within a channel target, 0x1C0 means channel 1, register 0xC0.
    uint32_t n = uint32_t(offset >> 8) & 0xF;
    if (n >= kChannelsPerTarget)
        return nullptr;
    // An SGDMA target maps onto the same channel as its engine target, so descriptor addresses
    // written there are the ones the channel's run later fetches.
    unsigned direction = (target == kTargetH2C || target == kTargetH2CSgdma) ? 0 : 1;
    XdmaChannel& ch = mChannels[direction * kChannelsPerTarget + n];
    return ch.present ? &ch : nullptr;
}

uint32_t XdmaCore::read(uint64_t offset)
{
    uint32_t target = uint32_t(offset >> kTargetShift);
    uint32_t reg = uint32_t(offset & 0xFF);
    switch (target) {
    case kTargetH2C:
    case kTargetC2H: {
        XdmaChannel* ch = channelAt(target, offset);
        if (!ch)
            return 0;
        if (reg == kChIdentifier)
            return identifier(target, uint32_t(offset >> 8) & 0xF);
        return readChannel(*ch, reg);
    }
    case kTargetH2CSgdma:
    case kTargetC2HSgdma: {
        XdmaChannel* ch = channelAt(target, offset);
        if (!ch)
            return 0;
        if (reg == kSgIdentifier)
            return identifier(target, uint32_t(offset >> 8) & 0xF);
        return readSgdma(*ch, reg);
    }
    case kTargetIrq:
        // Only the first 256-byte block of the IRQ target answers; the rest reads 0.
        return (offset & 0xF00) ? 0 : readIrq(reg);
    case kTargetConfig:
    case kTargetSgdmaCommon:
        return (offset & 0xFFF) == 0 ? identifier(target, 0) : 0;
    default:
        return 0;
    }
}

XdmaCore::WriteEffect XdmaCore::write(uint64_t offset, uint32_t value)
{
    uint32_t target = uint32_t(offset >> kTargetShift);
    uint32_t reg = uint32_t(offset & 0xFF);
    switch (target) {
    case kTargetH2C:
    case kTargetC2H: {
        XdmaChannel* ch = channelAt(target, offset);
        if (!ch)
            return {};
        // The index, taken from the pointer's place in the array, is what WriteEffect.runStarted
        // reports.
        return writeChannel(unsigned(ch - mChannels.data()), reg, value);
    }
    case kTargetH2CSgdma:
    case kTargetC2HSgdma:
        if (XdmaChannel* ch = channelAt(target, offset))
            writeSgdma(*ch, reg, value);
        return {};
    case kTargetIrq:
        return (offset & 0xF00) ? WriteEffect {} : writeIrq(reg, value);
    default:
        return {};
    }
}

uint32_t XdmaCore::readChannel(XdmaChannel& ch, uint32_t reg)
{
    // Busy is kept apart from the stored status and ORed in on every read. The read-to-clear form
    // below therefore clears the stored bits but never busy.
    uint32_t busy = ch.busy ? kStatusBusy : 0;
    switch (reg) {
    case kChControl: return ch.control;
    case kChStatus: return ch.status | busy;
    case kChStatusRC: {
        uint32_t value = ch.status | busy;
        ch.status = 0;
        return value;
    }
    case kChCompletedCount: return ch.completedCount;
    case kChIntEnable: return ch.interruptEnable;
    default: return 0;
    }
}

XdmaCore::WriteEffect XdmaCore::writeChannel(unsigned index, uint32_t reg, uint32_t value)
{
    XdmaChannel& ch = mChannels[index];
    uint32_t before = ch.control;
    switch (reg) {
    case kChControl: ch.control = value; break;
    case kChControlW1S: ch.control |= value; break;
    case kChControlW1C: ch.control &= ~value; break;
    // A status write clears the bits written. Like the interrupt-enable writes, it returns before
    // the Run edge check.
    case kChStatus: ch.status &= ~value; return {};
    case kChIntEnable: ch.interruptEnable = value; return {};
    case kChIntEnableW1S: ch.interruptEnable |= value; return {};
    case kChIntEnableW1C: ch.interruptEnable &= ~value; return {};
    default: return {};
    }
    // Run's rising edge starts an idle host-to-card channel; clearing Run
    // lets a busy channel finish its descriptor.
    bool rising = !(before & kControlRun) && (ch.control & kControlRun);
    // For example, control 0 followed by a W1S of Run is a rising edge, so an idle host-to-card
    // channel starts. Setting Run while it is already set, or while the channel is still busy,
    // starts nothing.
    if (!rising || ch.busy || !ch.hostToCard)
        return {};
    ch.busy = true;
    // A new run starts from cleared status and count, so the host sees only this run's completion.
    ch.status = 0;
    ch.completedCount = 0;
    WriteEffect effect;
    effect.runStarted = int(index);
    return effect;
}

uint32_t XdmaCore::readSgdma(const XdmaChannel& ch, uint32_t reg) const
{
    switch (reg) {
    case kSgDescLow: return ch.descLow;
    case kSgDescHigh: return ch.descHigh;
    case kSgDescAdjacent: return ch.descAdjacent;
    case kSgDescCredits: return ch.descCredits;
    default: return 0;
    }
}

void XdmaCore::writeSgdma(XdmaChannel& ch, uint32_t reg, uint32_t value)
{
    switch (reg) {
    case kSgDescLow: ch.descLow = value; break;
    case kSgDescHigh: ch.descHigh = value; break;
    case kSgDescAdjacent: ch.descAdjacent = value; break;
    case kSgDescCredits: ch.descCredits = value; break;
    default: break;
    }
}

uint32_t XdmaCore::readIrq(uint32_t reg) const
{
    switch (reg) {
    case kIrqIdentifier: return identifier(kTargetIrq, 0);
    case kIrqUserMask: return mUserMask;
    case kIrqChannelMask: return mChannelMask;
    case kIrqUserRequest:
    case kIrqUserPending: return mUserPending;
    default: return 0;
    }
}

XdmaCore::WriteEffect XdmaCore::writeIrq(uint32_t reg, uint32_t value)
{
    // Compares the user-interrupt bit before and after the write, so only a change from closed to
    // open reports userMaskOpened. Rewriting an open mask, or any channel-mask write, reports
    // nothing.
    bool wasUnmasked = userInterruptUnmasked();
    switch (reg) {
    case kIrqUserMask: mUserMask = value; break;
    case kIrqUserMaskW1S: mUserMask |= value; break;
    case kIrqUserMaskW1C: mUserMask &= ~value; break;
    case kIrqChannelMask: mChannelMask = value; break;
    case kIrqChannelMaskW1S: mChannelMask |= value; break;
    case kIrqChannelMaskW1C: mChannelMask &= ~value; break;
    default: break;
    }
    WriteEffect effect;
    effect.userMaskOpened = !wasUnmasked && userInterruptUnmasked();
    return effect;
}

} // namespace vcard
