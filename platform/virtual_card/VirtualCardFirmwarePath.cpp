// The virtual card's BAR1 writes and the firmware update path: Run on a
// host-to-card XDMA channel fetches the descriptor at the channel's SGDMA
// address and its data; in update mode, host-to-card channel 0 appends the
// data to the NVM image. The channel stays busy for a short time, then
// reports the descriptor completed and stopped and raises the update-done
// interrupt (a test can have it report busy a little longer).
#include "HostDma.h"
#include "VirtualCard.h"
#include "XdmaDescriptor.h"
#include "XdmaRegisters.h"

namespace vcard {

using namespace xdma;

void VirtualCard::bar1Write(uint64_t offset, uint32_t value)
{
    XdmaCore::WriteEffect effect = mXdma.write(offset, value);
    if (effect.userMaskOpened)
        deliverPendingUserInterrupt();
    if (effect.runStarted >= 0)
        startChannelRun(unsigned(effect.runStarted));
}

void VirtualCard::startChannelRun(unsigned channel)
{
    auto& time = sim::Time::instance();
    uint64_t run = ++mChannelRun[channel];
    std::shared_ptr<Lifeline> life = mLifeline;
    mChannelEvents[channel] = time.scheduleAt(now() + ticksFromMicroseconds(kUpdateTransferMicroseconds),
                                              [life, channel, run] {
                                                  RaisedInterrupts raised;
                                                  {
                                                      std::lock_guard guard(life->mutex);
                                                      if (life->card)
                                                          raised = life->card->onChannelRunDone(channel, run);
                                                  }
                                                  raised.deliver();
                                              });
}

// The data is read at the end of the busy period, as a real engine reads it
// while busy: a host that rewrites the buffer too early sends the new bytes.
VirtualCard::RaisedInterrupts VirtualCard::onChannelRunDone(unsigned channel, uint64_t run)
{
    Lock lock(mMutex);
    if (run != mChannelRun[channel])
        return {};
    mChannelEvents[channel] = 0;
    XdmaChannel& ch = mXdma.channel(channel);
    if (mRemoved || !ch.busy)
        return {};
    runUpdateDescriptor(ch, channel);
    if (channel == unsigned(XdmaChannelId::H2C0) && mBusyAtUpdateDone > 0) {
        --mBusyAtUpdateDone;
        scheduleChannelIdle(channel, run);
    } else {
        ch.busy = false;
    }
    return takeRaisedInterrupts();
}

// A channel held busy past its update-done goes idle one busy period later,
// quietly: no interrupt tells the host.
void VirtualCard::scheduleChannelIdle(unsigned channel, uint64_t run)
{
    std::shared_ptr<Lifeline> life = mLifeline;
    mChannelEvents[channel] = sim::Time::instance().scheduleAt(
        now() + ticksFromMicroseconds(kUpdateTransferMicroseconds), [life, channel, run] {
            std::lock_guard guard(life->mutex);
            if (!life->card)
                return;
            VirtualCard& card = *life->card;
            Lock lock(card.mMutex);
            if (run == card.mChannelRun[channel]) {
                card.mChannelEvents[channel] = 0;
                card.mXdma.channel(channel).busy = false;
            }
        });
}

void VirtualCard::runUpdateDescriptor(XdmaChannel& ch, unsigned channel)
{
    auto fail = [&](FaultKind kind, uint64_t bus, uint32_t statusBits, const char* what) {
        mFaults.push_back({ kind, now(), bus, 0, what });
        trimFaults();
        ch.status |= statusBits;
    };
    uint64_t at = ch.descriptorAddress();
    if (!mConfigSpace.busMasterEnabled())
        return fail(FaultKind::BusMasterDisabled, at, kStatusDescriptorError, "update transfer with bus mastering off");

    uint8_t raw[XdmaDescriptor::kBytes];
    if (!dmaRead(at, raw, sizeof raw))
        return fail(FaultKind::UpdateDescriptorUnreadable, at, kStatusDescriptorError, "update descriptor not mapped");
    XdmaDescriptor d = XdmaDescriptor::fromBytes(raw);
    if (!d.hasMagic())
        return fail(FaultKind::UpdateDescriptorInvalid, at, kStatusMagicStopped, "update descriptor without magic");

    // Outside update mode the data is read and dropped.
    bool toNvm = channel == unsigned(XdmaChannelId::H2C0) && mNvm.updateMode();
    uint32_t length = d.byteCount();
    bool read = sim::BusAddressTable::instance().access(d.source, length, [&](uint8_t* host) {
        if (toNvm)
            mNvm.appendToImage(host, length);
    });
    if (!read)
        return fail(FaultKind::UpdateSourceUnmapped, d.source, kStatusReadError, "update source not mapped");
    ch.status |= kStatusDescStopped | kStatusDescCompleted;
    ++ch.completedCount;
    if (toNvm)
        raiseCardInterrupt(reg::kInterruptUpdateDone);
}

} // namespace vcard
