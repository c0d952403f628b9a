// VQX_Driver: audio-client attachment, channel allotment, circuit selection
// and the shared-memory look-up. Each public method runs its worker on
// "Default"; the workers keep the slot table, the channel owners and the
// attached-client count consistent.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <DriverKit/OSNumber.h>
#include <os/log.h>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_ClientRecordAccess.h"
#include "VQX_MondoEngine.h"
#include "VQX_UserClient.h"

IOReturn VQX_Driver::attachUserClient(OSObject* client)
{
    return runOnDefaultQueue(^{ return _attachUserClient(client); });
}

IOReturn VQX_Driver::detachUserClient(OSObject* client)
{
    const IOReturn result = runOnDefaultQueue(^{ return _detachUserClient(client); });
    // The fallback runs only after the device-gone refusal. It uses DispatchSync directly because
    // runOnDefaultQueue refuses once mDeviceGone is set.
    if (result == kIOReturnNoResources && ivars && ivars->mDefaultQueue && client) {
        // Refused because the device is gone. The slot table and the channel
        // owners hold plain pointers, so a client going away must still leave
        // both; this touches no register and keeps the channel count right.
        ivars->mDefaultQueue->DispatchSync(^{
            _releaseChannels(client);
            for (auto& slot : ivars->mAudioClients) {
                if (slot == client) {
                    slot = nullptr;
                }
            }
        });
    }
    return result;
}

IOReturn VQX_Driver::requestNumChannels(OSObject* client, uint16_t count, uint16_t first)
{
    return runOnDefaultQueue(^{ return _requestNumChannels(client, count, first); });
}

IOReturn VQX_Driver::releaseChannels(OSObject* client)
{
    return runOnDefaultQueue(^{ return _releaseChannels(client); });
}

IOReturn VQX_Driver::clientSelectCircuit(OSObject* client, uint32_t circuit)
{
    const IOReturn result = runOnDefaultQueue(^{ return _clientSelectCircuit(client, circuit); });
    // Every worker result except the device-gone refusal is reported as success.
    return result == kIOReturnNoResources ? result : kIOReturnSuccess;
}

IOReturn VQX_Driver::_attachUserClient(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_attachUserClient: inRequestor is invalid\n", "_attachUserClient");
        return kIOReturnBadArgument;
    }
    // The count rises for any non-null client, audio or not, before the slot search. A client that
    // finds all 17 slots full is still counted but not slotted.
    ivars->mAttachedClients += 1;

    auto* audioClient = OSDynamicCast(VQX_UserClient, client);
    if (audioClient) {
        for (auto& slot : ivars->mAudioClients) {
            if (!slot) {
                slot = audioClient;
                break;
            }
        }
    }

    // Only an audio client that finds nobody attached starts the status timer.
    if (audioClient && audioClient->GetClientType() == kUserClientType_Audio && ivars->mAttachedClients == 1 &&
        ivars->mAttachedUpdateClients == 0) {
        // Reached when the increment above took the count from 0 to 1 and no update client is
        // attached.
        StartTimers();
    }

    // Each attach refreshes the engine's copies of the audio-control and word-clock registers,
    // whatever kind of client attached.
    uint32_t audioControl = 0;
    PCIeDeviceMemRead32(kBAR0, kRegAudioControl, &audioControl);
    uint32_t wordClock = 0;
    PCIeDeviceMemRead32(kBAR0, kRegWordClockEstimate, &wordClock);
    if (ivars->mEngine) {
        ivars->mEngine->SetAudioControlCopy(audioControl);
        ivars->mEngine->SetWordClockEstimate(wordClock);
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_detachUserClient(OSObject* client)
{
    if (!client) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_detachUserClient: inRequestor is invalid\n", "_detachUserClient");
        return kIOReturnBadArgument;
    }
    // Only the first matching slot is cleared. A client not found in the table is still treated as
    // detaching.
    for (auto& slot : ivars->mAudioClients) {
        if (slot && slot == client) {
            slot = nullptr;
            break;
        }
    }

    if (ivars->mAttachedUpdateClients != 0) {
        // An update client keeps the timer and streaming as they are.
        if (ivars->mAttachedClients > ivars->mAttachedUpdateClients) {
            ivars->mAttachedClients -= 1;
        }
        return kIOReturnSuccess;
    }

    // The last client out disables the status timer and stops the hardware through runNested,
    // since this worker already runs on Default. A count of 0 stays 0.
    if (ivars->mAttachedClients == 1) {
        if (ivars->mTimerSource) {
            ivars->mTimerSource->SetEnable(false);
        }
        if (!ivars->mDeviceGone && ivars->mDefaultQueue) {
            runNested(^{ return _stopHardware(); });
        }
        ivars->mAttachedClients = 0;
    } else if (ivars->mAttachedClients > 1) {
        ivars->mAttachedClients -= 1;
    }
    return kIOReturnSuccess;
}

void VQX_Driver::publishChannelsAvailable()
{
    OSNumber* number = OSNumber::withNumber(static_cast<uint64_t>(ivars->mChannelsAvailable), 64);
    if (number) {
        publishProperty(kVQXPropertyChannelsAvailable, number);
        number->release();
    }
    if (ivars->mEngine) {
        ivars->mEngine->SetFreeChannelsThisDevice(ivars->mChannelsAvailable);
    }
}

IOReturn VQX_Driver::_requestNumChannels(OSObject* client, uint16_t count, uint16_t first)
{
    auto* audioClient = OSDynamicCast(VQX_UserClient, client);
    if (!audioClient) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::_requestNumChannels: inRequestor is invalid\n", "_requestNumChannels");
        return kIOReturnBadArgument;
    }
    // A count of 0 passes both checks, takes nothing and still republishes the free count.
    if (ivars->mChannelsAvailable < count) {
        return kIOReturnNoChannels;
    }
    // Grant all or nothing: the free channels must lie at or above `first`,
    // so that the count taken is exactly the number of channels owned.
    unsigned freeFromFirst = 0;
    // With first = 4 and count = 3, and channels 4 and 6 owned, the scan covers 4..15 and finds 10
    // free. The loop below then grants 5, 7 and 8.
    for (unsigned ch = first; ch < kHardwareChannels; ++ch) {
        if (!ivars->mChannelOwner[ch]) {
            ++freeFromFirst;
        }
    }
    if (freeFromFirst < count) {
        return kIOReturnNoChannels;
    }

    // The free count is lowered before the owners are set. The scan above ensures the loop below
    // finds count free channels.
    ivars->mChannelsAvailable -= count;
    publishChannelsAvailable();

    ClientRecord* record = audioClient->GetClientRecord();
    unsigned granted = 0;
    for (unsigned ch = first; ch < kHardwareChannels && granted < count; ++ch) {
        if (ivars->mChannelOwner[ch]) {
            continue;
        }
        ivars->mChannelOwner[ch] = audioClient;
        if (record) {
            // The k-th granted channel, counting from 0, goes to channelMap[k], and entries past
            // 16 are dropped. grantedChannels is not written here.
            VQXStoreChannelMapEntry(record, granted, ch);
        }
        ++granted;
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_releaseChannels(OSObject* client)
{
    // Scans all 16 owners and returns each channel held by client to the free count. A null
    // client, or one with no channels, only republishes.
    for (auto& owner : ivars->mChannelOwner) {
        if (client && owner && owner == client) {
            owner = nullptr;
            ivars->mChannelsAvailable += 1;
        }
    }
    publishChannelsAvailable();
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::_clientSelectCircuit(OSObject* client, uint32_t circuit)
{
    auto* audioClient = OSDynamicCast(VQX_UserClient, client);
    const ClientRecord* record = audioClient ? audioClient->GetClientRecord() : nullptr;
    const bool sixteenChannels = ivars->mModifiedDeviceID == kModel16Channels;

    uint32_t low = 0;
    PCIeDeviceMemRead32(kBAR0, kRegCircuitSelect0, &low);
    uint32_t high = 0;
    if (sixteenChannels) {
        PCIeDeviceMemRead32(kBAR0, kRegCircuitSelect1, &high);
    }
    const uint32_t lowRead = low, highRead = high;

    // Only the low two bits of circuit are used. Each channel has a 2-bit field: channels 0–7 in
    // the first register, 8–15 in the second.
    const uint32_t bits = circuit & 0x3;
    const unsigned granted = record ? VQXGrantedChannels(record) : 0;
    // Channel numbers come from the client-writable record through the bounding helpers. Entries
    // of 16 and above are skipped.
    for (unsigned k = 0; k < granted; ++k) {
        const uint32_t ch = VQXChannelMapEntry(record, k);
        if (ch < 8) {
            // Circuit 2 on channel 3 clears bits 6–7 of low and then ORs in 0x80.
            low = (low & ~(0x3u << (2 * ch))) | (bits << (2 * ch));
        } else if (ch < kHardwareChannels) {
            const uint32_t shift = 2 * (ch - 8);
            high = (high & ~(0x3u << shift)) | (bits << shift);
        }
    }

    constexpr uint32_t kCircuitLatch = 0x20000;
    // A register is written only when a field changed. Its upper 16 bits are replaced by the latch
    // bit, and the second register is never written on the 8-channel model.
    if (low != lowRead) {
        PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect0, (low & 0xFFFF) | kCircuitLatch);
    }
    if (high != highRead && sixteenChannels) {
        PCIeDeviceMemWrite32(kBAR0, kRegCircuitSelect1, (high & 0xFFFF) | kCircuitLatch);
    }
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::getSharedMemory(OSObject* client, uint64_t memoryType, uint64_t* options,
                                     IOMemoryDescriptor** memory)
{
    (void)client;
    (void)options; // never written: every mapping stays writable
    if (!memory) {
        return kIOReturnBadArgument;
    }
    return runOnDefaultQueue(^IOReturn {
        VQX_MondoEngine* engine = ivars->mEngine;
        IOMemoryDescriptor* descriptor = nullptr;
        switch (memoryType) {
        case kMemoryType_ControlBlock:
            descriptor = engine ? engine->mControlBlockMemory : nullptr;
            break;
        case kMemoryType_C2HSamples:
            descriptor = engine ? engine->mC2HRing : nullptr;
            break;
        case kMemoryType_H2CSamples:
            descriptor = engine ? engine->mH2CRing : nullptr;
            break;
        default:
            *memory = nullptr;
            return kIOReturnUnsupported;
        }
        // Shared only while both the rings and the descriptor tables exist.
        if (engine && engine->mRingsAllocated && engine->mTablesAllocated && descriptor) {
            // The caller receives the retained reference. A known type whose memory is not ready
            // still returns success with *memory untouched, so callers must preset it.
            descriptor->retain();
            *memory = descriptor;
        }
        return kIOReturnSuccess;
    });
}
