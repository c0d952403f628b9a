// PCI entry points of the virtual card: configuration space, BAR gating and
// dispatch, the access record, and interrupt delivery.
#include "VirtualCard.h"

namespace vcard {

namespace {
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

uint32_t allOnes(unsigned width)
{
    return (width == 1 || width == 2) ? (1u << (8 * width)) - 1 : kAllOnes;
}

int firstMsiVector(const std::vector<uint64_t>& types)
{
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] & kInterruptTypeMsi)
            return int(i);
    return -1;
}
} // namespace

VirtualCard::VirtualCard(CardConfig config)
    : mConfig(std::move(config))
    , mLayout(reg::RegisterLayout::forFirmware(mConfig.firmwareVersion))
    , mLifeline(std::make_shared<Lifeline>())
    , mConfigSpace(mConfig)
    , mXdma(mConfig.xdma)
    , mNvm(mConfig.calibration)
    , mScratch(reg::kBarSize / 4, 0)
    , mTemperature { mConfig.temperature0, mConfig.temperature1 }
    , mMsiVector(firstMsiVector(mConfig.interruptTypes))
{
    mLifeline->card = this;
}

VirtualCard::~VirtualCard()
{
    // Wait for a scheduled event that is running, and keep later ones out.
    {
        std::lock_guard life(mLifeline->mutex);
        mLifeline->card = nullptr;
    }
    std::lock_guard lock(mMutex);
    auto& time = sim::Time::instance();
    if (mTransferEvent)
        time.cancel(mTransferEvent);
    for (auto id : mChannelEvents)
        if (id)
            time.cancel(id);
}

uint64_t VirtualCard::ticksFromMicroseconds(uint64_t us) const
{
    return sim::Time::instance().ticksFromNanoseconds(us * 1000);
}

void VirtualCard::record(AccessSpace space, uint8_t bar, uint64_t offset, unsigned width, uint32_t value, bool write,
                         bool refused)
{
    // Off, an access costs the card's own lock only: not even the clock is read.
    if (mRecord.enabled())
        mRecord.add({ space, bar, offset, width, value, write, refused, now() });
}

// ---- configuration space ----

uint32_t VirtualCard::configRead(uint64_t offset, unsigned width)
{
    Lock lock(mMutex);
    uint32_t value = allOnes(width);
    bool refused = mRemoved || !mConfigSpace.read(offset, width, value);
    if (refused)
        value = allOnes(width);
    record(AccessSpace::Config, 0, offset, width, value, false, refused);
    return value;
}

void VirtualCard::configWrite(uint64_t offset, unsigned width, uint32_t value)
{
    Lock lock(mMutex);
    bool refused = mRemoved || !mConfigSpace.write(offset, width, value);
    record(AccessSpace::Config, 0, offset, width, value, true, refused);
}

// ---- BARs ----

bool VirtualCard::barAccessible(uint8_t bar, uint64_t offset) const
{
    if (mRemoved || !mConfigSpace.memorySpaceEnabled())
        return false;
    if (bar > 1 || offset % 4 != 0)
        return false;
    return offset <= reg::kBarSize - 4;
}

uint32_t VirtualCard::memRead32(uint8_t bar, uint64_t offset)
{
    Lock lock(mMutex);
    bool accessible = barAccessible(bar, offset);
    uint32_t value = kAllOnes;
    if (accessible)
        value = bar == 0 ? bar0Read(uint32_t(offset)) : mXdma.read(offset);
    record(AccessSpace::Memory, bar, offset, 4, value, false, !accessible);
    return value;
}

void VirtualCard::memWrite32(uint8_t bar, uint64_t offset, uint32_t value)
{
    Lock lock(mMutex);
    bool accessible = barAccessible(bar, offset);
    record(AccessSpace::Memory, bar, offset, 4, value, true, !accessible);
    if (!accessible)
        return;
    if (bar == 0)
        bar0Write(uint32_t(offset), value);
    else
        bar1Write(offset, value);
    RaisedInterrupts raised = takeRaisedInterrupts();
    lock.unlock();
    raised.deliver();
}

// ---- interrupts ----

bool VirtualCard::interruptType(uint32_t index, uint64_t* type)
{
    if (index >= mConfig.interruptTypes.size())
        return false;
    if (type)
        *type = mConfig.interruptTypes[index];
    return true;
}

void VirtualCard::setInterruptSink(InterruptSink sink)
{
    SharedSink shared = sink ? std::make_shared<const InterruptSink>(std::move(sink)) : nullptr;
    Lock lock(mMutex);
    mSink = std::move(shared);
}

// The card's one interrupt line is XDMA user interrupt 0: it goes out as the
// MSI when the card's own enable bit for the cause is set and the XDMA user
// mask lets it through; while masked it is held pending.
void VirtualCard::raiseCardInterrupt(uint32_t statusBit)
{
    mInterruptStatus |= statusBit;
    if (!(mInterruptEnable & statusBit) || mRemoved || mMsiVector < 0)
        return;
    if (mXdma.userInterruptUnmasked())
        ++mMsiToRaise;
    else
        mXdma.setUserInterruptPending(true);
}

void VirtualCard::deliverPendingUserInterrupt()
{
    if (!mXdma.userInterruptPending())
        return;
    mXdma.setUserInterruptPending(false);
    if (!mRemoved)
        ++mMsiToRaise;
}

VirtualCard::RaisedInterrupts VirtualCard::takeRaisedInterrupts()
{
    RaisedInterrupts raised;
    if (mMsiToRaise == 0)
        return raised;
    raised.sink = mSink;
    raised.vector = uint32_t(mMsiVector);
    raised.count = mMsiToRaise;
    mMsiRaised += mMsiToRaise;
    mMsiToRaise = 0;
    return raised;
}

} // namespace vcard
