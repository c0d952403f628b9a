// One channel of the card's XDMA core (BAR1): binding to its register block,
// its interrupt enables, its descriptor head, start, and acknowledgement.
#pragma once

#include <cstdint>

class IOPCIDevice;

class com_tarvo_audio_VQXDriver_XDMA_Engine {
public:
    com_tarvo_audio_VQXDriver_XDMA_Engine();
    virtual ~com_tarvo_audio_VQXDriver_XDMA_Engine();

    enum State : uint32_t { kIdle = 0, kReady = 1, kRunning = 2, kCompleted = 3 };

    void SetEngine(IOPCIDevice* device, uint32_t channelOffset);
    void SetEngineMask(uint32_t mask);
    // Inline: the timing interrupt asks it of every channel.
    bool DidEngineInterrupt(uint32_t mask) const { return (mInterruptMask & mask) != 0; }
    void SetSGDescHead(uint64_t busAddress, uint32_t adjacent);
    void Start();
    uint32_t ClearInterrupt();
    // Run off without waiting for the channel: it finishes at most the
    // descriptor it has; the object is ready for a new head and Start.
    void StopRun();
    void StopTiming();

    uint64_t mStartTime;
    uint64_t mStopTime;
    IOPCIDevice* mDevice;
    uint32_t mChannelOffset;
    uint32_t mSGDMAOffset;
    uint32_t mIdentifier;
    uint32_t mInterruptMask;
    uint32_t mState;
    uint8_t mDirection;           // 0 host-to-card, 1 card-to-host
    uint8_t mIncrementingAddress; // 1: Start runs with incrementing addresses
    uint64_t mCompletedDescriptors;
    uint32_t mLastStatus;
    uint32_t mLastIncompleteStatus;
    uint32_t mCompletedCount;
};

// XDMA register offsets within a channel block and its SGDMA block.
constexpr uint32_t kXdmaChannelIdentifier     = 0x00;
constexpr uint32_t kXdmaChannelControl        = 0x04;
constexpr uint32_t kXdmaChannelStatusW1C      = 0x40;
constexpr uint32_t kXdmaChannelStatusRC       = 0x44;
constexpr uint32_t kXdmaChannelCompletedCount = 0x48;
constexpr uint32_t kXdmaChannelIrqMaskW1S     = 0x94;
constexpr uint32_t kXdmaChannelIrqMaskW1C     = 0x98;
constexpr uint32_t kXdmaSGDMAOffset           = 0x4000;
constexpr uint32_t kXdmaSGDescLow             = 0x80;
constexpr uint32_t kXdmaSGDescHigh            = 0x84;
constexpr uint32_t kXdmaSGDescAdjacent        = 0x88;

constexpr uint32_t kXdmaInterruptEnables      = 0x00F83E1E;
constexpr uint32_t kXdmaRunWord               = 0x00F83E1F;
constexpr uint32_t kXdmaRunWordNonIncrementing = 0x02F83E1F;
constexpr uint32_t kXdmaStatusBusy            = 0x1;
constexpr uint32_t kXdmaStatusDescCompleted   = 0x4;

// Channel blocks in BAR1 and the identifier tests.
constexpr uint32_t kXdmaH2C0 = 0x0000, kXdmaH2C1 = 0x0100, kXdmaC2H0 = 0x1000, kXdmaC2H1 = 0x1100;
constexpr uint32_t kXdmaIdH2C = 0x1FC0, kXdmaIdC2H = 0x1FC1; // upper 16 bits

// One XDMA descriptor as it lies in host memory (little-endian).
struct XDMADescriptor {
    uint32_t control;
    uint32_t length;
    uint32_t srcAddrLo;
    uint32_t srcAddrHi;
    uint32_t dstAddrLo;
    uint32_t dstAddrHi;
    uint64_t nextDescriptor;
};
static_assert(sizeof(XDMADescriptor) == 32, "XDMA descriptor is 32 bytes");
constexpr uint32_t kXdmaDescriptorControl = 0xAD4B0003; // magic, Completed and Stop
