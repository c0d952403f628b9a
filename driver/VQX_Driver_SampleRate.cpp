// Sample rate and audio control: the rate table, the card's rate programming
// with the engine group's geometry, and the rate change requested by clients.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/OSNumber.h>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_DriverClock.h"
#include "VQX_MondoEngine.h"

namespace {

// One row per supported rate. SetupAudioControl programs the card and the engine group from it,
// and findRate is the only lookup, so a rate missing here is refused by _setSampleRate with
// kIOReturnUnsupported.
struct RateSetup {
    uint64_t rate;
    uint32_t rateCode;
    uint32_t framesPerTransfer;      // firmware below kFirmwareLargeTransfers
    uint32_t framesPerTransferLarge; // from kFirmwareLargeTransfers on
    uint32_t bufferFactor;
    uint32_t hwLatency;
    uint32_t codecWord;
};

// Rates come in pairs that share geometry. For example, 96000 gives 32 frames per transfer on
// older firmware and 64 on newer, with a buffer factor of 2 and a hardware latency of 15.
constexpr RateSetup kRates[] = {
    {44100, 0, 32, 32, 1, 15, 0x062020},  {48000, 4, 32, 32, 1, 15, 0x062020},
    {88200, 1, 32, 64, 2, 15, 0x061010},  {96000, 5, 32, 64, 2, 15, 0x061010},
    {176400, 2, 64, 128, 4, 17, 0x060808}, {192000, 6, 64, 128, 4, 17, 0x060808},
};

// Exact-match linear search. Any rate not in the table, such as 50000, yields null.
const RateSetup* findRate(uint64_t rate)
{
    for (const RateSetup& setup : kRates) {
        if (setup.rate == rate) {
            return &setup;
        }
    }
    return nullptr;
}

// True only when the engine exists and both its tables and its rings are allocated. Callers turn
// false into kIOReturnNoMemory.
bool buffersReady(const VQX_MondoEngine* engine)
{
    return engine && engine->mTablesAllocated && engine->mRingsAllocated;
}

} // namespace

IOReturn VQX_Driver::setSampleRate(uint64_t rate)
{
    if (!ivars) {
        return kIOReturnNoResources;
    }
    // Same rate: nothing is reprogrammed, and only the buffer state decides the result.
    if (rate == ivars->mSampleRate) {
        return buffersReady(ivars->mEngine) ? kIOReturnSuccess : kIOReturnNoMemory;
    }
    // A different rate is applied on the default queue, serialised with streaming changes.
    return runOnDefaultQueue(^{ return _setSampleRate(rate); });
}

IOReturn VQX_Driver::_setSampleRate(uint64_t rate)
{
    // Refused while any client holds a streaming reference.
    if (ivars->mStreamingCount != 0) {
        return kIOReturnNotPermitted;
    }

    IOReturn result = kIOReturnSuccess;
    // An unsupported rate leaves the stored rate alone, but the buffer check below still runs, so
    // missing buffers report kIOReturnNoMemory ahead of kIOReturnUnsupported.
    if (!findRate(rate)) {
        result = kIOReturnUnsupported;
    } else {
        ivars->mSampleRate = rate;
        SetupAudioControl(rate);

        if (OSNumber* number = OSNumber::withNumber(rate, 64)) {
            publishProperty(kVQXPropertySampleRate, number);
            number->release();
        }

        // Takes the frames per transfer that SetupAudioControl has just given the engine. With no
        // engine, zero frames are passed.
        const uint32_t frames = ivars->mEngine ? ivars->mEngine->mFramesPerTransfer : 0;
        VQXComputeClockConstants(rate, frames, &ivars->mTicksPerSecond, &ivars->mTransferPeriod);
    }

    if (!buffersReady(ivars->mEngine)) {
        return kIOReturnNoMemory;
    }
    return result;
}

void VQX_Driver::SetupAudioControl(uint64_t rate)
{
    uint32_t old = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &old);
    // The read comes before this test, so even a running card gets its device-gone check. While
    // streaming, nothing is reprogrammed.
    if (ivars->mRunning) {
        return;
    }
    const RateSetup* setup = findRate(rate);
    if (!setup) {
        return;
    }

    // Streaming enable and bit 27 off while the rate changes.
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, old & ~(kAudioControlStreamEnable | kAudioControlBit27));

    // Firmware version picks the column. For example, 192000 gives 64 frames below
    // kFirmwareLargeTransfers and 128 from it on.
    const uint32_t frames = ivars->mFirmwareVersion >= kFirmwareLargeTransfers ? setup->framesPerTransferLarge
                                                                               : setup->framesPerTransfer;
    PCIeDeviceMemWrite32(kBAR0, kRegFramesPerTransfer, frames);

    uint32_t word = setup->rateCode << kAudioControlRateShift;
    // The codec-enable bit is carried over from the old value, and the codec command is sent only
    // when it was set.
    if (old & kAudioControlCodecEnable) {
        PCIeDeviceMemWrite32(kBAR0, kRegCodecCommand, setup->codecWord);
        word |= kAudioControlCodecEnable;
    }
    word |= ivars->mBoardRevision < 2 ? 0x1 : 0x2;

    // Buffers are freed and reallocated with the new geometry while streaming is still disabled.
    if (VQX_MondoEngine* engine = ivars->mEngine) {
        engine->freeBuffers();
        engine->SetFramesPerTransfer(frames);
        engine->SetBufferFactor(setup->bufferFactor);
        engine->SetHWLatency(setup->hwLatency);
        engine->allocateBuffers();
    }

    // Bit 0 is set for every board. A revision below 2 ends up with 0x1 in the low bits; revision
    // 2 or above ends up with 0x3.
    word |= 0x1;
    if ((old & kAudioControlExternalClock) && (old & kAudioControlCodecEnable)) {
        word |= kAudioControlBit27;
    }
    // First write without streaming; the second restores the stream-enable bit from the old value.
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, word);
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, word | (old & kAudioControlStreamEnable));

    uint32_t readBack = 0;
    // The engine keeps what the card reports back, not what was written.
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &readBack);
    if (ivars->mEngine) {
        ivars->mEngine->SetAudioControlCopy(readBack);
    }
}
