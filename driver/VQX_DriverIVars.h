// The driver service's state: one zero-filled record per service.
#pragma once

#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/IOInterruptDispatchSource.h>
#include <DriverKit/IOTimerDispatchSource.h>
#include <DriverKit/OSAction.h>
#include <PCIDriverKit/IOPCIDevice.h>
#include <cstdint>

#include "KernelTimer.h"

class VQX_MondoEngine;
class VQX_UserClient;
class VQX_Update_UserClient;

constexpr unsigned kAudioClientSlots = 17;
constexpr unsigned kHardwareChannels = 16;
constexpr unsigned kCalibrationWords = 64;

struct VQX_Driver_IVars {
    IODispatchQueue* mDefaultQueue;
    IOPCIDevice* mPCIDevice;              // the provider, not retained
    uint16_t mDeviceID;
    uint16_t mModifiedDeviceID;           // mDeviceID & 0xF0FF
    uint32_t mFirmwareVersion;            // read once at start
    uint32_t mRegControlA;                // offsets of the firmware-dependent registers
    uint32_t mRegControlC;
    uint32_t mRegControlB;
    uint32_t mRegNvmControl;
    uint32_t mRegNvmUpdateStart;
    uint32_t mRegInterruptStatus;
    uint32_t mRegInterruptEnable;
    uint8_t mRunning;                     // the card streams
    uint64_t mSampleRate;
    uint16_t mChannelsAvailable;          // channels without owner
    uint32_t mBoardRevision;
    uint32_t mBoardIdLow;                 // follows mBoardRevision: the pair is copied as one 64-bit value
    uint32_t mCalibration[kCalibrationWords];
    VQX_UserClient* mChannelOwner[kHardwareChannels];  // not retained
    VQX_UserClient* mAudioClients[kAudioClientSlots];  // attached audio clients, not retained
    uint8_t mDeviceGone;                  // set for good once the card stops answering
    uint8_t mWasRunning;
    com_tarvo_audio_VQXDriver_KernelTimer* mStartupTimer;
    uint64_t mTransferPeriod;             // mach ticks of one transfer
    com_tarvo_audio_VQXDriver_KernelTimer mInterruptTimers[2]; // first: "TimingIntToTimingInt"
    uint32_t mStreamingCount;
    VQX_MondoEngine* mEngine;
    uint32_t mAttachedClients;
    uint32_t mLastFrameCounter;
    uint8_t mUpdateReady;
    uint32_t mAttachedUpdateClients;
    VQX_Update_UserClient* mUpdateClient; // not retained
    // The update client whose section the card is reading, retained until the
    // transfer ends or is given up, so its buffers outlive a close or a stop-update.
    VQX_Update_UserClient* mTransferringClient;
    IOTimerDispatchSource* mUpdateWatchdog; // limits a transfer's wait for its done interrupt
    OSAction* mUpdateWatchdogAction;
    uint32_t mForcedResetRequest;
    uint32_t mErrorSum;
    IOInterruptDispatchSource* mInterruptSource;
    OSAction* mInterruptAction;
    IOTimerDispatchSource* mTimerSource;
    OSAction* mTimerAction;
    uint64_t mTicksPerSecond;
};
