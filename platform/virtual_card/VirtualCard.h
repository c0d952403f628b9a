// The virtual VQX card: a software model of one VQX PCI function that a
// driver cannot tell from the real card. Configuration space, BAR0 (the
// card's register file, see CardRegisters.h), BAR1 (the XDMA core, see
// XdmaCore.h), the audio streaming engine (StreamingEngine.h, frame layouts
// in SampleFrames.h), the firmware update path over host-to-card XDMA
// channel 0, and the MSI.
//
// Accesses the card refuses (outside a BAR, a missing BAR, not 4-byte
// aligned, memory space disabled, card removed) read all ones and drop
// writes. Every access is kept in an ordered record for tests.
//
// Time comes from sim::Time: transfers and the firmware channel's busy period
// are scheduled events. Thread-safe: one lock guards the card, and the
// interrupt sink is called with no lock of the card held (from the thread that
// made the register write, or that runs the scheduled event).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AccessRecord.h"
#include "CardConfig.h"
#include "CardFault.h"
#include "CardRegisters.h"
#include "ConfigSpace.h"
#include "NvmStore.h"
#include "PciFunction.h"
#include "SimTime.h"
#include "StreamingEngine.h"
#include "XdmaCore.h"

namespace vcard {

class VirtualCard : public sim::PciFunction {
public:
    // How long the firmware channel stays busy with one descriptor.
    static constexpr uint64_t kUpdateTransferMicroseconds = 20;

    explicit VirtualCard(CardConfig config = CardConfig {});
    ~VirtualCard() override;
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // sim::PciFunction
    uint32_t configRead(uint64_t offset, unsigned width) override;
    void configWrite(uint64_t offset, unsigned width, uint32_t value) override;
    uint32_t memRead32(uint8_t bar, uint64_t offset) override;
    void memWrite32(uint8_t bar, uint64_t offset, uint32_t value) override;
    bool interruptType(uint32_t index, uint64_t* type) override;
    void setInterruptSink(InterruptSink sink) override;

    const CardConfig& config() const { return mConfig; }
    const reg::RegisterLayout& layout() const { return mLayout; }

    // Record of register accesses.
    std::vector<RegisterAccess> accesses(const AccessFilter& filter = {}) const;
    std::vector<uint32_t> valuesWritten(uint8_t bar, uint64_t offset) const;
    void clearAccesses();
    void setAccessRecording(bool enabled);

    // Faults detected by the card's DMA logic; the newest kMaxFaults are kept.
    static constexpr size_t kMaxFaults = 1024;
    std::vector<CardFault> faults() const;
    void clearFaults();

    // Control hooks.
    void connectWordClock(uint32_t rateHz);
    void disconnectWordClock();
    void setTemperatures(uint32_t temperature0, uint32_t temperature1);
    void setErrorWord(uint32_t word); // returned (ORed) by the next error-status read
    void remove();                    // surprise removal, for good
    bool isRemoved() const;
    std::vector<uint8_t> nvmImage() const;
    std::array<uint32_t, kCalibrationWords> calibrationStore() const;
    std::vector<uint32_t> codecLog() const;

    // Fault injection.
    void setCalibrationNeverReady(bool never);
    void setWordClockEstimateOverride(std::optional<uint32_t> value);
    void injectCurrentIndex(IndexRegister which, uint32_t value, unsigned reads = 1);
    void setInterruptCoalescing(unsigned transfersPerInterrupt);
    // The card-to-host side runs `transfers` behind the host-to-card side.
    void setCardToHostLag(unsigned transfers);
    // The next `runs` runs of host-to-card channel 0 still report busy when
    // they raise update-done, and go idle one busy period later with no
    // further interrupt.
    void holdBusyAtUpdateDone(unsigned runs);

    // Observation.
    bool isStreaming() const;
    uint64_t transfersCompleted() const;
    uint8_t frameCounter() const;
    uint32_t currentIndex(IndexRegister which) const;
    uint64_t interruptsRaised() const; // MSIs handed to the sink
    bool userInterruptPending() const;
    bool updateMode() const;

private:
    // Lets scheduled events reach the card only while it exists.
    struct Lifeline {
        std::mutex mutex;
        VirtualCard* card;
    };

    using Lock = std::unique_lock<std::mutex>;

    // The sink is shared, so that handing it out per interrupt copies nothing.
    using SharedSink = std::shared_ptr<const InterruptSink>;

    // MSIs raised under the lock, handed to the sink once no lock is held.
    struct RaisedInterrupts {
        SharedSink sink;
        uint32_t vector = 0;
        unsigned count = 0;
        void deliver() const
        {
            if (sink)
                for (unsigned i = 0; i < count; ++i)
                    (*sink)(vector);
        }
    };

    void record(AccessSpace space, uint8_t bar, uint64_t offset, unsigned width, uint32_t value, bool write, bool refused);
    bool barAccessible(uint8_t bar, uint64_t offset) const;
    uint64_t now() const { return sim::Time::instance().now(); }
    uint64_t ticksFromMicroseconds(uint64_t us) const;

    // BAR0 (VirtualCardBar0.cpp).
    uint32_t bar0Read(uint32_t offset);
    void bar0Write(uint32_t offset, uint32_t value);
    uint32_t temperatureReading(uint32_t temperature);
    uint32_t wordClockEstimate() const;
    void writeCircuitSelect(uint32_t& selection, uint32_t value);
    void writeFramesPerTransfer(uint32_t value);

    // Streaming (VirtualCardStreaming.cpp).
    void updateStreaming();
    void stopStreaming();
    void scheduleTransfers();
    // One transfer; `next` is the deadline of the one after it, if any.
    RaisedInterrupts onTransferDue(uint64_t generation, std::optional<uint64_t>& next);

    // Firmware path (VirtualCardFirmwarePath.cpp).
    void bar1Write(uint64_t offset, uint32_t value);
    void startChannelRun(unsigned channel);
    RaisedInterrupts onChannelRunDone(unsigned channel, uint64_t run);
    void scheduleChannelIdle(unsigned channel, uint64_t run);
    void runUpdateDescriptor(XdmaChannel& ch, unsigned channel);

    // Keeps the newest kMaxFaults fault records: a card left streaming from
    // bad tables would otherwise add one every transfer for good.
    void trimFaults()
    {
        if (mFaults.size() > kMaxFaults)
            mFaults.erase(mFaults.begin(), mFaults.end() - kMaxFaults);
    }

    // Interrupts (VirtualCard.cpp).
    void raiseCardInterrupt(uint32_t statusBit);
    void deliverPendingUserInterrupt();
    RaisedInterrupts takeRaisedInterrupts();

    const CardConfig mConfig;
    const reg::RegisterLayout mLayout;
    std::shared_ptr<Lifeline> mLifeline;

    mutable std::mutex mMutex;
    ConfigSpace mConfigSpace;
    XdmaCore mXdma;
    NvmStore mNvm;
    StreamingEngine mEngine;
    AccessRecord mRecord;
    std::vector<CardFault> mFaults;
    SharedSink mSink;
    bool mRemoved = false;

    // BAR0 state.
    std::vector<uint32_t> mScratch; // plain storage behind offsets without a function
    uint32_t mFrameControl[2] = { 0, 0 };
    uint32_t mFramesPerTransfer = 32;
    uint32_t mAudioControl = 0;
    uint32_t mControl[3] = { 0, 0, 0 };
    uint32_t mInterruptStatus = 0;  // bits 0 and 1
    uint32_t mInterruptEnable = 0;
    uint32_t mCircuitSelect[2] = { 0, 0 };
    uint32_t mTemperature[2];
    uint32_t mNoise = 0x2545F491;
    std::vector<uint32_t> mCodecLog;
    uint32_t mErrorWord = 0;
    bool mWordClockConnected = false;
    uint32_t mWordClockRate = 0;
    std::optional<uint32_t> mWordClockOverride;

    // Scheduling.
    sim::Time::EventId mTransferEvent = 0;
    std::array<sim::Time::EventId, 4> mChannelEvents {};
    std::array<uint64_t, 4> mChannelRun {}; // bumped per run, so a stale completion is ignored
    unsigned mBusyAtUpdateDone = 0;         // runs of H2C0 still busy at their update-done

    // Interrupt delivery.
    int mMsiVector = -1;      // index of the first MSI vector
    unsigned mMsiToRaise = 0; // raised under the lock, delivered after it
    uint64_t mMsiRaised = 0;
};

} // namespace vcard
