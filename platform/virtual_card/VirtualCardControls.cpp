// The virtual card's control hooks, fault injection and observation, for
// tests and the machine program.
#include <algorithm>

#include "VirtualCard.h"

namespace vcard {

std::vector<RegisterAccess> VirtualCard::accesses(const AccessFilter& filter) const
{
    Lock lock(mMutex);
    return mRecord.matching(filter);
}

// Goes through accesses(), which takes the lock, so this method takes none itself. It keeps only
// accepted writes to that BAR and offset, in record order. Refused writes, for example those made
// with memory space disabled, are skipped.
std::vector<uint32_t> VirtualCard::valuesWritten(uint8_t bar, uint64_t offset) const
{
    std::vector<uint32_t> values;
    for (const auto& a : accesses([&](const RegisterAccess& a) { return a.isWrite(bar, offset) && !a.refused; }))
        values.push_back(a.value);
    return values;
}

void VirtualCard::clearAccesses()
{
    Lock lock(mMutex);
    mRecord.clear();
}

void VirtualCard::setAccessRecording(bool enabled)
{
    Lock lock(mMutex);
    mRecord.setEnabled(enabled);
}

std::vector<CardFault> VirtualCard::faults() const
{
    Lock lock(mMutex);
    return mFaults;
}

void VirtualCard::clearFaults()
{
    Lock lock(mMutex);
    mFaults.clear();
}

// The estimate register then reads the rate scaled by kWordClockUnitsPerHz and rounded, unless an
// override is set. Audio control reads its external-word-clock bit as set.
void VirtualCard::connectWordClock(uint32_t rateHz)
{
    Lock lock(mMutex);
    mWordClockConnected = true;
    mWordClockRate = rateHz;
}

void VirtualCard::disconnectWordClock()
{
    Lock lock(mMutex);
    mWordClockConnected = false;
    mWordClockRate = 0;
}

void VirtualCard::setTemperatures(uint32_t temperature0, uint32_t temperature1)
{
    Lock lock(mMutex);
    mTemperature[0] = temperature0;
    mTemperature[1] = temperature1;
}

// ORs rather than replaces, so words set before the next error-status read add up. For example,
// setErrorWord(0x1) then setErrorWord(0x4) makes that read return 0x5, and the read after it
// returns 0.
void VirtualCard::setErrorWord(uint32_t word)
{
    Lock lock(mMutex);
    mErrorWord |= word;
}

// Besides marking the card removed, this stops the transfer schedule, drops MSIs raised but not
// yet delivered, and clears the pending user interrupt. updateStreaming and a channel run's
// completion both check the flag, so streaming cannot restart and a run in flight does nothing
// when it ends.
void VirtualCard::remove()
{
    Lock lock(mMutex);
    mRemoved = true;
    stopStreaming();
    mMsiToRaise = 0;
    mXdma.setUserInterruptPending(false);
}

bool VirtualCard::isRemoved() const
{
    Lock lock(mMutex);
    return mRemoved;
}

std::vector<uint8_t> VirtualCard::nvmImage() const
{
    Lock lock(mMutex);
    return mNvm.image();
}

std::array<uint32_t, kCalibrationWords> VirtualCard::calibrationStore() const
{
    Lock lock(mMutex);
    return mNvm.calibration();
}

std::vector<uint32_t> VirtualCard::codecLog() const
{
    Lock lock(mMutex);
    return mCodecLog;
}

void VirtualCard::setCalibrationNeverReady(bool never)
{
    Lock lock(mMutex);
    mNvm.setCalibrationNeverReady(never);
}

void VirtualCard::setWordClockEstimateOverride(std::optional<uint32_t> value)
{
    Lock lock(mMutex);
    mWordClockOverride = value;
}

void VirtualCard::injectCurrentIndex(IndexRegister which, uint32_t value, unsigned reads)
{
    Lock lock(mMutex);
    mEngine.injectIndexRead(which, value, reads);
}

void VirtualCard::setInterruptCoalescing(unsigned transfersPerInterrupt)
{
    Lock lock(mMutex);
    mEngine.setCoalescing(transfersPerInterrupt);
}

void VirtualCard::setCardToHostLag(unsigned transfers)
{
    Lock lock(mMutex);
    mEngine.setCardToHostLag(transfers);
}

// Replaces the count rather than adding to it. Each run of host-to-card channel 0 that reaches
// update-done uses one.
void VirtualCard::holdBusyAtUpdateDone(unsigned runs)
{
    Lock lock(mMutex);
    mBusyAtUpdateDone = runs;
}

bool VirtualCard::isStreaming() const
{
    Lock lock(mMutex);
    return mEngine.running();
}

uint64_t VirtualCard::transfersCompleted() const
{
    Lock lock(mMutex);
    return mEngine.transfersCompleted();
}

uint8_t VirtualCard::frameCounter() const
{
    Lock lock(mMutex);
    return mEngine.frameCounter();
}

uint32_t VirtualCard::currentIndex(IndexRegister which) const
{
    Lock lock(mMutex);
    return mEngine.currentIndex(which);
}

uint64_t VirtualCard::interruptsRaised() const
{
    Lock lock(mMutex);
    return mMsiRaised;
}

bool VirtualCard::userInterruptPending() const
{
    Lock lock(mMutex);
    return mXdma.userInterruptPending();
}

bool VirtualCard::updateMode() const
{
    Lock lock(mMutex);
    return mNvm.updateMode();
}

} // namespace vcard
