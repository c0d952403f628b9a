// The DMA engine group: every buffer the driver shares with the card and its
// clients (sample rings, ControlBlock, descriptor tables, write-back buffer),
// the DMA commands that give the card their bus addresses, and the card's
// XDMA channel objects.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IODMACommand.h>
#include <DriverKit/IOMemoryMap.h>
#include <cstdint>

#include "KernelTimer.h"
#include "VQXUserClientInterface.h"
#include "XDMAEngine.h"

class VQX_Driver;
struct VQX_Driver_IVars;
class IOPCIDevice;

class VQX_MondoEngine {
public:
    VQX_MondoEngine();
    ~VQX_MondoEngine();

    // Results of the group's own steps.
    enum : int { kOK = 0, kIndexOutOfRange = 1, kAllocationFailed = 2, kNoDevice = 3, kIndicesUnreadable = 5 };

    // Buffer order of mPrepared, mBusAddress, mLength and mSegments.
    enum Buffer : int { kH2CTable = 0, kC2HTable = 1, kH2CRing = 2, kC2HRing = 3, kWriteBack = 4, kBufferCount = 5 };

    int Initialize(VQX_Driver* driver, IOPCIDevice* device);
    int ConnectToHW(IOPCIDevice* device);
    int allocateSampleBuffers();
    int allocateBuffers();
    void freeBuffers();
    int SetFramesPerTransfer(uint32_t framesPerTransfer);
    int SetBufferFactor(uint32_t factor);
    int SetHWLatency(uint32_t frames);
    void SetTemperatureValues(uint32_t temperature0, uint32_t temperature1);
    void SetFreeChannelsThisDevice(uint16_t freeChannels);
    void SetAudioControlCopy(uint32_t audioControl);
    void SetWordClockEstimate(uint32_t estimate);
    int Reset();
    int ResetHardwareEngines();

    // DMA preparation and transfer tracking.
    IOReturn PrepareBuffersForDMA();
    IOReturn PrepareWriteBackForDMA();
    int CompleteBuffersFromDMA();
    int GetCurrentIndices();
    int CheckForCompletedTransfers(uint32_t channelMask, uint64_t machTime);
    void WaitForInFlightTransfersToComplete();
    void CheckSGDescIntegrity();

    uint32_t mArmed;
    uint32_t mBufferFactor;
    uint32_t mHWLatency;
    uint8_t mTablesAllocated;
    uint8_t mRingsAllocated;
    IOBufferMemoryDescriptor* mH2CRing;
    IOBufferMemoryDescriptor* mC2HRing;
    IOBufferMemoryDescriptor* mControlBlockMemory;
    IOMemoryMap* mControlBlockMap;
    VQX_Driver* mDriver;
    VQX_Driver_IVars* mDriverIVars;
    IOPCIDevice* mDevice;
    com_tarvo_audio_VQXDriver_XDMA_Engine mChannels[8];
    ControlBlock* mControlBlock;
    IOBufferMemoryDescriptor* mH2CTable;
    IOBufferMemoryDescriptor* mC2HTable;
    IODMACommand* mH2CTableDMA;
    IODMACommand* mC2HTableDMA;
    IOBufferMemoryDescriptor* mWriteBack;
    IODMACommand* mWriteBackDMA;
    uint64_t mWriteBackBusAddress;
    uint8_t* mWriteBackAddress;
    uint8_t* mH2CRingAddress;
    uint8_t* mC2HRingAddress;
    IODMACommand* mH2CRingDMA;
    IODMACommand* mC2HRingDMA;
    uint8_t* mH2CTableAddress;
    uint8_t* mC2HTableAddress;
    uint32_t mPrepared[kBufferCount];
    uint32_t mH2CCompleted;
    uint32_t mC2HCompleted;
    com_tarvo_audio_VQXDriver_KernelTimer mIntervalTimer;
    uint64_t mBusAddress[kBufferCount];
    uint64_t mLength[kBufferCount];
    IOAddressSegment mSegments[kBufferCount];

    // The group's own copy of the ring geometry. Clients can write the shared
    // ControlBlock, so the driver never takes geometry back from it.
    uint32_t mFramesPerTransfer;
    uint32_t mTransfersPerRing;
    uint32_t mH2CDescriptorCount;
    uint32_t mC2HDescriptorCount;
    // The transfer indices as last read from the card, latched at completions.
    uint32_t mH2CCurrentIndex;
    uint32_t mC2HCurrentIndex;

private:
    IOReturn prepareAndBuild();
};
