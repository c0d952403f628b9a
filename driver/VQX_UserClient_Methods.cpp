// VQX_UserClient: the selectors of the audio client. Every argument comes from
// an untrusted process: scalar counts and structure sizes are checked before
// use, and record fields the client can rewrite are read back bounded.
#include "VQX_UserClient.h"
#include "VQX_UserClientIVars.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSData.h>
#include <algorithm>
#include <cstring>
#include <os/log.h>

#include "VQXRegisters.h"
#include "VQX_ClientRecordAccess.h"
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"
#include "VQX_StructureMapping.h"
#include "VQX_TestAccessSelectors.h"

namespace {
// Byte size of the 16-entry channel map (64), the most GetChannelMap copies out.
constexpr uint32_t kChannelMapBytes = sizeof(ClientRecord::channelMap);

// Keeps only the low 32 bits of a client scalar: 0x1_0000_0003 becomes 3, so range checks on the
// result see the truncated value.
uint32_t low32(uint64_t v)
{
    return static_cast<uint32_t>(v);
}

} // namespace

// Checks run in this order: missing ivars, then a client whose Start left no driver, then missing
// arguments. Each selector then checks its own inputs. The dispatch table, target and reference
// are not used, and unknown selectors return success with no effect.
kern_return_t VQX_UserClient::ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                             const IOUserClientMethodDispatch* dispatch, OSObject* target,
                                             void* reference)
{
    (void)dispatch;
    (void)target;
    (void)reference;
    if (!ivars) {
        return kIOReturnNoResources;
    }
    if (!ivars->mDriver) {
        return kIOReturnNotAttached;
    }
    if (!arguments) {
        return kIOReturnBadArgument;
    }
    VQX_Driver* driver = ivars->mDriver;

    switch (selector) {
    case ::method_GetCalibration:
        return method_GetCalibration(arguments);

    // Calibration arrives either inline as OSData or as a memory descriptor mapped for the call.
    // The inline form is used whenever it is present, and the descriptor is then ignored.
    case ::method_StoreCalibration: {
        if (arguments->structureInput) {
            const auto* bytes = static_cast<const uint8_t*>(arguments->structureInput->getBytesNoCopy());
            if (bytes) {
                method_StoreCalibration(reinterpret_cast<const uint32_t*>(bytes),
                                        arguments->structureInput->getLength());
            }
            return kIOReturnSuccess;
        }
        if (arguments->structureInputDescriptor) {
            VQXStructureMapping mapping(arguments->structureInputDescriptor);
            if (mapping.result() == kIOReturnSuccess && mapping.bytes()) {
                method_StoreCalibration(reinterpret_cast<const uint32_t*>(mapping.bytes()), mapping.length());
            }
        }
        return kIOReturnSuccess;
    }

    case ::method_StartHardware:
        return method_StartHardware();

    // Drops this client's streaming reference, then stops the timer started by StartHardware and
    // reports the interval.
    case ::method_StopHardware:
        driver->releaseStreaming(this);
        ivars->mStreamingTimer.StopTiming();
        ivars->mStreamingTimer.ReportTiming();
        return kIOReturnSuccess;

    case ::method_SetSampleRate:
        if (!OSDynamicCast(VQX_UserClient, this)) {
            os_log(OS_LOG_DEFAULT, "%s: VQXDriverUserClient::method_SetSampleRate: not a user client\n",
                   "method_SetSampleRate");
            return kIOReturnBadArgument;
        }
        if (!arguments->scalarInput || arguments->scalarInputCount < 1) {
            return kIOReturnBadArgument;
        }
        // The full 64-bit scalar is passed on; this method does no range check on the rate.
        return driver->setSampleRate(arguments->scalarInput[0]);

    case ::method_RequestNumChannels:
        return method_RequestNumChannels(arguments);

    case ::method_TestWrite:
        return VQXSelectorTestWrite(driver, arguments);

    case ::method_TestRead:
        return VQXSelectorTestRead(driver, arguments);

    case ::method_SetCktSelection: {
        if (!OSDynamicCast(VQX_UserClient, this)) {
            os_log(OS_LOG_DEFAULT, "%s: VQXDriverUserClient::method_DAWAudioTick: not a user client\n",
                   "method_SetCktSelection");
            return kIOReturnBadArgument;
        }
        if (!arguments->scalarInput || arguments->scalarInputCount < 1) {
            return kIOReturnBadArgument;
        }
        // Only circuits 0 through 3 pass. The check is on the low 32 bits, so 0x1_0000_0002 is
        // accepted as circuit 2.
        const uint32_t circuit = low32(arguments->scalarInput[0]);
        if (circuit > 3) {
            return kIOReturnBadArgument;
        }
        return driver->clientSelectCircuit(this, circuit);
    }

    case ::method_GetChannelMap:
        return method_GetChannelMap(arguments);

    default:
        return kIOReturnSuccess; // every other selector does nothing
    }
}

// There are two output forms. With a descriptor, the client gets its own channels: for 2 granted
// channels and a map of 5 and 9, word 0 is calibration[5], word 1 is calibration[9], and the rest
// are zero. A map entry of 16 or more leaves its slot zero. Inline output is the hardware table in
// hardware order.
IOReturn VQX_UserClient::method_GetCalibration(IOUserClientMethodArguments* arguments)
{
    const VQX_Driver_IVars* driverState = ivars->mDriver->GetIVars();
    // Without driver state the call succeeds and writes nothing.
    if (!driverState) {
        return kIOReturnSuccess;
    }
    if (arguments->structureOutputDescriptor) {
        VQXStructureMapping mapping(arguments->structureOutputDescriptor);
        // A descriptor that cannot be mapped also yields success with nothing written.
        if (mapping.result() != kIOReturnSuccess || !mapping.bytes()) {
            return kIOReturnSuccess;
        }
        // The granted channels' words in channel-map order, zeros after them;
        // a smaller buffer gets only what fits.
        uint32_t words[kHardwareChannels] = {};
        const ClientRecord* record = ivars->mRecord;
        const unsigned granted = record ? VQXGrantedChannels(record) : 0;
        for (unsigned k = 0; k < granted; ++k) {
            const uint32_t ch = VQXChannelMapEntry(record, k);
            if (ch < kHardwareChannels) {
                words[k] = driverState->mCalibration[ch];
            }
        }
        // Written in place into the caller's buffer; structureOutputMaximumSize
        // is the caller's room, not a size to report back.
        const uint64_t size = std::min<uint64_t>(mapping.length(), sizeof(words));
        memcpy(mapping.bytes(), words, size);
        return kIOReturnSuccess;
    }
    // Inline: hardware channels 0-15 in channel order.
    arguments->structureOutput = OSData::withBytes(driverState->mCalibration, kHardwareChannels * sizeof(uint32_t));
    return kIOReturnSuccess;
}

// Passes the client's bytes and length through unchanged; this method makes no size check of its
// own.
IOReturn VQX_UserClient::method_StoreCalibration(const uint32_t* words, uint64_t length)
{
    VQX_Driver* driver = ivars->mDriver;
    if (!driver) {
        return kIOReturnSuccess;
    }
    // The client's bytes need not be aligned; the driver reads them bytewise.
    driver->storeCalibration(reinterpret_cast<const uint8_t*>(words), length);
    return kIOReturnSuccess;
}

// Prepares the record for a fresh stream before taking a streaming reference. It zeroes the
// client-owned words of each granted channel, along with clientFlag and clientWord, and raises
// hardwareRestarted for the client to see and clear.
IOReturn VQX_UserClient::method_StartHardware()
{
    if (!ivars->mDriver) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriverUserClient::method_StartHardware: no provider\n",
               "method_StartHardware");
        return kIOReturnNotAttached;
    }
    ClientRecord* record = ivars->mRecord;
    if (record) {
        record->clientFlag = 0;
        const unsigned granted = VQXGrantedChannels(record);
        for (unsigned k = 0; k < granted; ++k) {
            record->channelWordsA[k] = 0;
            record->channelWordsB[k] = 0;
        }
        record->hardwareRestarted = 1;
        record->clientWord = 0;
    }
    // Timing starts before the reference is requested, so it also starts when retainStreaming
    // fails; StopHardware stops it.
    ivars->mStreamingTimer.StartTiming();
    return ivars->mDriver->retainStreaming(this);
}

// Takes two scalars: scalarInput[0] is the channel count and scalarInput[1] the first channel.
IOReturn VQX_UserClient::method_RequestNumChannels(IOUserClientMethodArguments* arguments)
{
    if (!OSDynamicCast(VQX_UserClient, this)) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriverUserClient::method_RequestNumChannels: not a user client\n",
               "method_RequestNumChannels");
        return kIOReturnBadArgument;
    }
    if (!arguments->scalarInput || arguments->scalarInputCount < 2) {
        return kIOReturnBadArgument;
    }
    const uint64_t count = arguments->scalarInput[0];
    const uint64_t first = arguments->scalarInput[1];

    // Any channels already held are released before validation, so even a rejected request leaves
    // the client with none.
    ivars->mDriver->releaseChannels(this);
    // Counts above kVQXMaxChannels (16) are refused. After this check, the low 32 bits of the
    // count fit in 16, so its uint16_t cast below keeps the same value.
    if (low32(count) > kVQXMaxChannels) {
        return kIOReturnBadArgument;
    }
    const IOReturn ret =
        ivars->mDriver->requestNumChannels(this, static_cast<uint16_t>(count), static_cast<uint16_t>(first));
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    // grantedChannels is written only after the driver accepts, and from the same truncated count
    // the driver was given.
    if (ivars->mRecord) {
        ivars->mRecord->channelsGranted = 1;
        ivars->mRecord->grantedChannels = low32(count);
    }
    return kIOReturnSuccess;
}

// Reads all 16 map entries through VQXChannelMapEntry rather than straight from the
// client-writable record; without a record the map is all zeros. A descriptor receives the smaller
// of its own length and 64 bytes.
IOReturn VQX_UserClient::method_GetChannelMap(IOUserClientMethodArguments* arguments)
{
    uint32_t map[kHardwareChannels] = {};
    if (ivars->mRecord) {
        for (unsigned k = 0; k < kHardwareChannels; ++k) {
            map[k] = VQXChannelMapEntry(ivars->mRecord, k);
        }
    }
    if (arguments->structureOutputDescriptor) {
        VQXStructureMapping mapping(arguments->structureOutputDescriptor);
        if (mapping.result() == kIOReturnSuccess && mapping.bytes()) {
            memcpy(mapping.bytes(), map, std::min<uint64_t>(mapping.length(), kChannelMapBytes));
        }
        return kIOReturnSuccess;
    }
    arguments->structureOutput = OSData::withBytes(map, kChannelMapBytes);
    return kIOReturnSuccess;
}
