// Card bring-up: register layout, control values, frame control, model and
// registry properties, device UID, engine group, circuit reset, calibration
// and codec. Runs at start and at every power-on.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSData.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSNumber.h>
#include <DriverKit/OSString.h>
#include <PCIDriverKit/IOPCIFamilyDefinitions.h>
#include <cstdio>
#include <cstring>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_MondoEngine.h"

namespace {

constexpr uint32_t kControlABringUpLegacy = 0x1F1F;
constexpr uint32_t kControlBBringUp = 0x1F1F;
constexpr uint32_t kFrameControlValue = 0x001F0040;
constexpr uint32_t kCircuitSelectReset = 0x60000;
constexpr uint32_t kCircuitSelectBase = 0x20000;
constexpr int kCalibrationPolls = 4;
constexpr uint64_t kCalibrationPollDelayUs = 50;

// Picks the codec word for the rate's band. 88.2 and 96 kHz share one word, 176.4 and 192 kHz
// share another, and every other rate, 0 included, gets the default word.
uint32_t codecRateWord(uint64_t rate)
{
    switch (rate) {
    case 88200:
    case 96000:
        return 0x061010;
    case 176400:
    case 192000:
        return 0x060808;
    default:
        return 0x062020;
    }
}

// Reads the leading bytes of a data property as a little-endian word; false
// when the property is missing, not data, or too short.
bool leadingWord(OSContainer* property, size_t width, uint64_t* word)
{
    OSData* data = OSDynamicCast(OSData, property);
    if (!data || data->getLength() < width || !data->getBytesNoCopy()) {
        return false;
    }
    uint8_t bytes[8] = {};
    std::memcpy(bytes, data->getBytesNoCopy(), width);
    uint64_t value = 0;
    // Little-endian assembly: bytes 0x34 0x12 with width 2 give 0x1234. Width must stay at most 8,
    // the size of the local buffer.
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    *word = value;
    return true;
}

bool sameModel(uint16_t a, uint16_t b)
{
    // True only when both ids are the same known model; two equal unknown ids still compare false.
    return (a == kModel16Channels && b == kModel16Channels) || (a == kModel8Channels && b == kModel8Channels);
}

} // namespace

IOReturn VQX_Driver::VQX_PM_start(IOService* /*provider*/)
{
    uint32_t firmware = 0;
    PCIeDeviceMemRead32(kBAR0, kRegFirmwareVersion, &firmware);

    uint32_t boardIds = 0;
    PCIeDeviceMemRead32(kBAR0, kRegBoardIds, &boardIds);
    // The revision is the bits above 3 and the low id is the low nibble, so 0x25 gives revision 2
    // and low id 5.
    ivars->mBoardRevision = boardIds >> 4;
    ivars->mBoardIdLow = boardIds & 0xF;

    // One comparison selects the whole set of firmware-dependent offsets. Every later write
    // through these ivars uses them, so they must be set before any of those writes.
    const bool newLayout = firmware >= kFirmwareNewLayout;
    ivars->mRegControlA = newLayout ? kRegControlA : kRegControlA_Legacy;
    ivars->mRegControlB = newLayout ? kRegControlB : kRegControlB_Legacy;
    ivars->mRegControlC = newLayout ? kRegControlC : kRegControlC_Legacy;
    ivars->mRegNvmControl = newLayout ? kRegNvmControl : kRegNvmControl_Legacy;
    ivars->mRegNvmUpdateStart = newLayout ? kRegNvmUpdateStart : kRegNvmUpdateStart_Legacy;
    ivars->mRegInterruptStatus = newLayout ? kRegInterruptStatus : kRegInterruptStatus_Legacy;
    ivars->mRegInterruptEnable = newLayout ? kRegInterruptEnable : kRegInterruptEnable_Legacy;

    // Control A follows the firmware read at start, not the one just read.
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlA,
                         ivars->mFirmwareVersion < kFirmwareNewLayout ? kControlABringUpLegacy : 0);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlB, kControlBBringUp);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegControlC, 0);

    initFrameControl();

    // Configuration space is read directly, outside the device-gone guard.
    if (ivars->mPCIDevice) {
        uint16_t vendor = 0;
        ivars->mPCIDevice->ConfigurationRead16(kIOPCIConfigurationOffsetVendorID, &vendor);
        // A vendor id of all ones means the card no longer answers configuration reads. The device
        // id then keeps its previous value.
        if (vendor == 0xFFFF) {
            ivars->mDeviceGone = 1;
        } else {
            uint16_t device = 0;
            ivars->mPCIDevice->ConfigurationRead16(kIOPCIConfigurationOffsetDeviceID, &device);
            ivars->mDeviceID = device;
        }
    }

    // Only the two known models set mChannelsAvailable. Any other id leaves the previous value,
    // which is zero on the first start.
    ivars->mModifiedDeviceID = ivars->mDeviceID & kDeviceIdMask;
    if (ivars->mModifiedDeviceID == kModel16Channels) {
        ivars->mChannelsAvailable = 16;
    } else if (ivars->mModifiedDeviceID == kModel8Channels) {
        ivars->mChannelsAvailable = 8;
    }

    {
        OSDictionary* properties = nullptr;
        // One OSNumber serves as both channels available and max channels. All three keys are set
        // in a single copy of the table, and nothing is published if any allocation or the copy
        // fails.
        OSNumber* channels = OSNumber::withNumber(ivars->mChannelsAvailable, 16);
        OSNumber* ids = OSNumber::withNumber(boardIds, 32);
        if (CopyProperties(&properties) == kIOReturnSuccess && properties && channels && ids) {
            properties->setObject(kVQXPropertyChannelsAvailable, channels);
            properties->setObject(kVQXPropertyMaxChannels, channels);
            properties->setObject(kVQXPropertyBoardIds, ids);
            SetProperties(properties);
        }
        OSSafeReleaseNULL(properties);
        OSSafeReleaseNULL(channels);
        OSSafeReleaseNULL(ids);
    }

    // Every bring-up clears all 16 channel owners. For a known model the free count was just reset
    // to the full count, so the two agree again.
    for (auto& owner : ivars->mChannelOwner) {
        owner = nullptr;
    }

    {
        OSContainer* guidProperty = nullptr;
        OSContainer* modelProperty = nullptr;
        // Both tunnel properties are searched on the parents. Either may come back null, which
        // leadingWord treats as absent.
        SearchProperty("Tunnel Endpoint GUID", "IOService", kIOServiceSearchPropertyParents, &guidProperty);
        SearchProperty("Tunnel Endpoint Device Model ID", "IOService", kIOServiceSearchPropertyParents,
                       &modelProperty);

        char uid[128];
        std::memset(uid, 0, sizeof(uid));
        uint64_t guidWord = 0;
        uint64_t modelWord = 0;
        const int channels = ivars->mChannelsAvailable;
        if (!leadingWord(guidProperty, 8, &guidWord)) {
            // No tunnel (or no usable GUID): the card is attached directly.
            snprintf(uid, sizeof(uid), "VQX-%d", channels);
        } else if (leadingWord(modelProperty, 4, &modelWord) &&
                   sameModel(ivars->mModifiedDeviceID, static_cast<uint16_t>(modelWord & kDeviceIdMask))) {
            // The serial is the GUID's low 32 bits shifted right by 4. A low word of 0x00012345
            // gives 0x1234, printed as VQX16-1234 on the 16-channel model.
            const uint64_t serial = static_cast<uint32_t>(guidWord) >> 4;
            snprintf(uid, sizeof(uid), "VQX%d-%04llx", channels, static_cast<unsigned long long>(serial));
        } else {
            // A tunnel whose model id is missing or names another model gives an error UID
            // carrying the whole GUID.
            snprintf(uid, sizeof(uid), "ERROR (VQX-%d) %04llx", channels, static_cast<unsigned long long>(guidWord));
        }
        OSSafeReleaseNULL(guidProperty);
        OSSafeReleaseNULL(modelProperty);

        if (OSString* text = OSString::withCString(uid)) {
            publishProperty(kVQXPropertyDeviceUID, text);
            text->release();
        }
    }

    // The engine group is created once and reused at each power-on. Initialize runs every time
    // against the current PCI device.
    if (!ivars->mEngine) {
        ivars->mEngine = new VQX_MondoEngine();
    }
    ivars->mEngine->Initialize(this, ivars->mPCIDevice);

    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmControl, 1);
    PCIeDeviceMemWrite32(kBAR0, ivars->mRegNvmControl, 0x10);

    // Each circuit-select register gets the reset value, then the base value. The second register
    // is written only on the 16-channel model.
    const bool sixteen = ivars->mModifiedDeviceID == kModel16Channels;
    PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect0, kCircuitSelectReset);
    if (sixteen) {
        PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect1, kCircuitSelectReset);
    }
    PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect0, kCircuitSelectBase);
    if (sixteen) {
        PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect1, kCircuitSelectBase);
    }

    // A calibration timeout is ignored here. Bring-up continues with the words left from before,
    // which are zeros at first.
    loadCalibrationValues();

    // Codec commands go only to boards of revision 2 or later. The third word follows mSampleRate
    // as it stands at this bring-up.
    if (ivars->mBoardRevision >= 2) {
        const uint32_t codecWords[] = {
            0x050909, 0x030707, codecRateWord(ivars->mSampleRate), 0x070000, 0x080000,
            0x090000, 0x161010, 0x170808, 0x1E7070,   0x050101,
        };
        for (uint32_t word : codecWords) {
            PCIeDeviceMemWrite32(kBAR0, kRegCodecCommand, word);
        }
    }

    uint32_t audioControl = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &audioControl);
    // The read-modify-write keeps the other audio-control bits and sets only codec enable.
    PCIeDeviceMemWrite32(kBAR0, kRegAudioControl, audioControl | kAudioControlCodecEnable);

    PCIeDeviceMemWrite32(kBAR0, kRegTemperature0, 0);
    PCIeDeviceMemWrite32(kBAR0, kRegTemperature1, 0);
    // Both ring current indices restart at zero.
    PCIeDeviceMemWrite32(kBAR0, kRegH2CCurrentIndex, 0);
    PCIeDeviceMemWrite32(kBAR0, kRegC2HCurrentIndex, 0);

    // The forced-reset request and the error sum are cleared on every bring-up.
    ivars->mForcedResetRequest = 0;
    ivars->mErrorSum = 0;
    return kIOReturnSuccess;
}

void VQX_Driver::initFrameControl()
{
    // The reads only serve the device-gone test.
    uint32_t discard = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &discard);
    PCIeDeviceMemRead32(kBAR0, kRegFrameControl0, &discard);
    PCIeDeviceMemRead32(kBAR0, kRegFrameControl1, &discard);
    PCIeDeviceMemWrite32(kBAR0, kRegFrameControl0, kFrameControlValue);
    PCIeDeviceMemWrite32(kBAR0, kRegFrameControl1, kFrameControlValue);
    PCIeDeviceMemRead32(kBAR0, kRegFrameControl0, &discard);
    PCIeDeviceMemRead32(kBAR0, kRegFrameControl1, &discard);
}

IOReturn VQX_Driver::loadCalibrationValues()
{
    // An all-ones answer also ends the wait: the device is gone and the
    // guarded reads below are skipped.
    bool ready = false;
    // With no PCI device, or one already marked gone, this first check is skipped. The polls below
    // then read nothing, and the call ends in kIOReturnTimeout.
    if (ivars->mPCIDevice && !ivars->mDeviceGone) {
        uint32_t nvm = 0;
        PCIeDeviceMemRead32(kBAR0, ivars->mRegNvmControl, &nvm);
        ready = ivars->mDeviceGone || (nvm & kNvmCalibrationReady);
    }

    if (!ready) {
        // Up to 4 more polls 50 µs apart give about 200 µs of waiting. On timeout, mCalibration is
        // left untouched.
        for (int poll = 0; poll < kCalibrationPolls && !ready; ++poll) {
            IODelay(kCalibrationPollDelayUs);
            uint32_t nvm = 0;
            PCIeDeviceMemRead32(kBAR0, ivars->mRegNvmControl, &nvm);
            ready = (nvm & kNvmCalibrationReady) != 0;
        }
        if (!ready) {
            return kIOReturnTimeout;
        }
    }

    // The pointer is set to 0 once, and the data register is then read 64 times in a row. An
    // all-ones word, the value a gone device returns, is stored as 0.
    PCIeDeviceMemWrite32(kBAR0, kRegCalibrationPointer, 0);
    for (uint32_t i = 0; i < kCalibrationWords; ++i) {
        PCIeDeviceMemRead32(kBAR0, kRegCalibrationData, &ivars->mCalibration[i]);
        if (ivars->mCalibration[i] == 0xFFFFFFFF) {
            ivars->mCalibration[i] = 0;
        }
    }
    return kIOReturnSuccess;
}
