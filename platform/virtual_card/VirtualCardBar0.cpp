// BAR0 of the virtual card: the card's register file.
#include <cmath>

#include "VirtualCard.h"

namespace vcard {

using namespace reg;

namespace {
bool isFramesPerTransfer(uint32_t value)
{
    return value == 32 || value == 64 || value == 128;
}

bool isTableOrIndexRegister(uint32_t offset)
{
    return offset >= kH2CTableAddrLo && offset <= kC2HCurrentIndex;
}
} // namespace

uint32_t VirtualCard::bar0Read(uint32_t offset)
{
    // The movable registers first: in the older layout NVM control sits on
    // 0x100, where reads give the NVM status.
    if (offset == mLayout.interruptStatus) {
        uint32_t value = mInterruptStatus | (uint32_t(mEngine.frameCounter()) << kFrameCounterShift);
        mInterruptStatus = 0; // bits 0 and 1 clear when read; the counter stays
        return value;
    }
    if (offset == mLayout.interruptEnable)
        return mInterruptEnable;
    if (offset == mLayout.controlA)
        return mControl[0];
    if (offset == mLayout.controlB)
        return mControl[1];
    if (offset == mLayout.controlC)
        return mControl[2];
    if (offset == mLayout.nvmControl || offset == kNvmControlFixed)
        return mNvm.readControl(now());
    if (offset == mLayout.nvmUpdateStart)
        return mNvm.updateStartRegister();
    if (isTableOrIndexRegister(offset))
        return mEngine.readRegister(offset);

    switch (offset) {
    case kFirmwareVersion: return mConfig.firmwareVersion;
    case kBoardIds: return mConfig.boardIds;
    case kFrameControl0: return mFrameControl[0];
    case kFrameControl1: return mFrameControl[1];
    case kStreamInit0: case kStreamInit0 + 4: case kStreamInit0 + 8: case kStreamInit3:
    case kStreamInit4: case kStreamInit5:
        return 0; // write-only
    case kFramesPerTransfer: return mFramesPerTransfer;
    case kAudioControl:
        return (mAudioControl & ~kExternalWordClock) | (mWordClockConnected ? kExternalWordClock : 0);
    case kCircuitSelect0: return mCircuitSelect[0];
    case kCircuitSelect1: return mConfig.model == Model::Channels16 ? mCircuitSelect[1] : 0;
    case kTemperature0: return temperatureReading(mTemperature[0]);
    case kTemperature1: return temperatureReading(mTemperature[1]);
    case kCodecCommand: return 0;
    case kErrorStatus: {
        uint32_t value = mErrorWord;
        mErrorWord = 0;
        return value;
    }
    case kCalibrationPointer: return mNvm.pointer();
    case kCalibrationData: return mNvm.readData();
    case kWordClockEstimate: return wordClockEstimate();
    default: return mScratch[offset / 4];
    }
}

void VirtualCard::bar0Write(uint32_t offset, uint32_t value)
{
    if (offset == mLayout.interruptStatus)
        return; // read-only: reading clears it
    if (offset == mLayout.interruptEnable) {
        // Only the two causes the card has are implemented; the other bits read 0.
        mInterruptEnable = value & kImplementedInterruptEnables;
        return;
    }
    if (offset == mLayout.controlA) {
        mControl[0] = value;
        return;
    }
    if (offset == mLayout.controlB) {
        mControl[1] = value;
        return;
    }
    if (offset == mLayout.controlC) {
        mControl[2] = value;
        return;
    }
    if (offset == mLayout.nvmControl || offset == kNvmControlFixed) {
        // The older layout shares 0x100: 32, 64 and 128 are frames per transfer.
        if (offset == mLayout.nvmControl && mLayout.legacy && isFramesPerTransfer(value))
            writeFramesPerTransfer(value);
        else
            mNvm.writeControl(value, now(), ticksFromMicroseconds(mConfig.calibrationReadyDelayUs));
        return;
    }
    if (offset == mLayout.nvmUpdateStart) {
        mNvm.writeUpdateStart(value);
        return;
    }
    if (isTableOrIndexRegister(offset)) {
        mEngine.writeRegister(offset, value);
        updateStreaming();
        return;
    }

    switch (offset) {
    case kFirmwareVersion:
    case kBoardIds:
    case kTemperature0:
    case kTemperature1:
    case kErrorStatus:
    case kWordClockEstimate:
        break; // read-only
    case kFrameControl0: mFrameControl[0] = value; break;
    case kFrameControl1: mFrameControl[1] = value; break;
    case kStreamInit0: case kStreamInit0 + 4: case kStreamInit0 + 8: case kStreamInit3:
    case kStreamInit4: case kStreamInit5:
        break; // strobes; the access record keeps them
    case kFramesPerTransfer:
        if (isFramesPerTransfer(value))
            writeFramesPerTransfer(value);
        break;
    case kAudioControl:
        mAudioControl = value;
        updateStreaming();
        break;
    case kCircuitSelect0: writeCircuitSelect(mCircuitSelect[0], value); break;
    case kCircuitSelect1:
        if (mConfig.model == Model::Channels16)
            writeCircuitSelect(mCircuitSelect[1], value);
        break;
    case kCodecCommand: mCodecLog.push_back(value); break;
    case kCalibrationPointer: mNvm.writePointer(value); break;
    case kCalibrationData: mNvm.writeData(value); break;
    default: mScratch[offset / 4] = value; break;
    }
}

void VirtualCard::writeFramesPerTransfer(uint32_t value)
{
    mFramesPerTransfer = value;
    updateStreaming();
}

// Bit 18 resets the selection, then bit 17 latches bits 15-0; a write with
// neither changes nothing.
void VirtualCard::writeCircuitSelect(uint32_t& selection, uint32_t value)
{
    if (value & kCircuitReset)
        selection = 0;
    if (value & kCircuitLatch)
        selection = value & kCircuitBitsMask;
}

// The reading in bits 11-0; the bits above carry noise (never all ones), so a
// reader that forgets its mask sees varying values.
uint32_t VirtualCard::temperatureReading(uint32_t temperature)
{
    mNoise ^= mNoise << 13;
    mNoise ^= mNoise >> 17;
    mNoise ^= mNoise << 5;
    return (temperature & kTemperatureMask) | ((mNoise & 0x7FFFF) << 12);
}

uint32_t VirtualCard::wordClockEstimate() const
{
    if (mWordClockOverride)
        return *mWordClockOverride;
    if (!mWordClockConnected)
        return 0;
    return uint32_t(std::llround(double(mWordClockRate) * kWordClockUnitsPerHz));
}

} // namespace vcard
