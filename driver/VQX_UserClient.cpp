// VQX_UserClient: object life, start and stop (record, attachment, release of
// everything the client held), and the memory types a client maps.
#include "VQX_UserClient.h"
#include "VQX_UserClientIVars.h"

#include <DriverKit/IOLib.h>
#include <cstring>
#include <os/log.h>

#include "VQX_Driver.h"
#include "VQX_MondoEngine.h"

namespace {
// Fixed sizes written into each new record. Because kRecordBufferFrames is 1024, createRecord's
// bufferFrames >= 1024 test passes whenever an engine is present, so the engine's buffer factor
// always applies then.
constexpr uint32_t kRecordBufferFrames = 1024;
constexpr uint32_t kRecordAltBufferFrames = 512;
} // namespace

// Allocates the zero-filled ivars. Every later method either checks ivars or relies on it, so a
// false return here must keep the object from being used.
bool VQX_UserClient::init()
{
    if (!super::init()) {
        return false;
    }
    ivars = IONewZero(VQX_UserClient_IVars, 1);
    return ivars != nullptr;
}

// mRecord points into mRecordMemory's buffer, so it is cleared together with that buffer rather
// than freed on its own. The driver reference is dropped here as well as on Start's failure paths,
// and OSSafeReleaseNULL nulls each pointer so nothing is released twice.
void VQX_UserClient::free()
{
    if (ivars) {
        OSSafeReleaseNULL(ivars->mRecordMemory);
        ivars->mRecord = nullptr;
        OSSafeReleaseNULL(ivars->mDriver);
        IOSafeDeleteNULL(ivars, VQX_UserClient_IVars, 1);
    }
    super::free();
}

kern_return_t IMPL(VQX_UserClient, Start)
{
    kern_return_t result = kIOReturnSuccess;
    if (!provider) {
        os_log(OS_LOG_DEFAULT, "%s: provider is null!\n", "Start_Impl");
        result = kIOReturnBadArgument;
    } else {
        result = Start(provider, SUPERDISPATCH);
        if (result != kIOReturnSuccess) {
            os_log(OS_LOG_DEFAULT, "%s: Failed to start super!, Error: %d (0x%X)\n", "Start_Impl", result, result);
        }
    }
    if (result == kIOReturnSuccess) {
        // mDriver must be set before createRecord, which reads the engine through it. A provider
        // that is not a VQX_Driver fails the start.
        ivars->mDriver = OSDynamicCast(VQX_Driver, provider);
        if (!ivars->mDriver) {
            result = kIOReturnBadArgument;
        }
    }
    if (result != kIOReturnSuccess) {
        ivars->mDriver = nullptr;
        return result;
    }
    ivars->mDriver->retain();
    ivars->mClientType = kUserClientType_Audio;

    // A failed record still returns success. With mDriver null, ExternalMethod answers
    // kIOReturnNotAttached, CopyClientMemoryForType refuses every type, and Stop skips the driver
    // calls.
    if (createRecord() != kIOReturnSuccess) {
        // Without a record the client stays inert: no driver, no attachment.
        OSSafeReleaseNULL(ivars->mDriver);
        return kIOReturnSuccess;
    }

    // Registration and attachment come only after the record exists, so an attached client always
    // has mRecord for the driver to write.
    RegisterService();
    ivars->mDriver->attachUserClient(this);

    ivars->mTickExecutionTimer.Init();
    ivars->mTickExecutionTimer.SetName("UserClient:DAWTickExecution");
    ivars->mTickProcTimer.Init();
    ivars->mTickProcTimer.SetName("UserClient:DAWTickProc");
    ivars->mStreamingTimer.Init();
    ivars->mStreamingTimer.SetName("UserClient:StreamingTimer");
    return kIOReturnSuccess;
}

IOReturn VQX_UserClient::createRecord()
{
    IOBufferMemoryDescriptor* memory = nullptr;
    // One page-aligned buffer sized for ClientRecord, later handed out for
    // kMemoryType_ClientRecord. The range check below refuses an address range shorter than the
    // 352-byte record.
    const IOReturn ret = IOBufferMemoryDescriptor::Create(0, sizeof(ClientRecord), IOVMPageSize, &memory);
    if (ret != kIOReturnSuccess || !memory) {
        OSSafeReleaseNULL(memory);
        return ret != kIOReturnSuccess ? ret : kIOReturnNoMemory;
    }
    IOAddressSegment range{};
    memory->GetAddressRange(&range);
    if (!range.address || range.length < sizeof(ClientRecord)) {
        memory->release();
        return kIOReturnNoMemory;
    }
    ivars->mRecordMemory = memory;

    auto* record = reinterpret_cast<ClientRecord*>(range.address);
    // Clears the whole reported range, which is at least sizeof(ClientRecord), before any field is
    // set.
    memset(record, 0, range.length);
    record->interfaceVersion = kUCIVersion;
    record->bufferFrames = kRecordBufferFrames;
    record->altBufferFrames = kRecordAltBufferFrames;
    const VQX_MondoEngine* engine = ivars->mDriver->getBigEngine();
    const uint64_t factor = (engine && record->bufferFrames >= 1024) ? engine->mBufferFactor : 1;
    const uint64_t hwLatency = engine ? engine->mHWLatency : 0;
    // Latency is two buffers scaled by the engine's factor, plus its hardware latency. For an
    // engine with factor 2 and latency 30: 2 * 1024 * 2 + 30 = 4126 frames. Without an engine the
    // factor is 1 and the latency 0, giving 2048.
    record->latencyFrames = 2 * uint64_t(record->bufferFrames) * factor + hwLatency;
    record->channelsGranted = 0;
    record->streamingOn = 0;
    ivars->mRecord = record;
    return kIOReturnSuccess;
}

// Runs the driver's releases only for a client that got a driver in Start, then always hands off
// to the superclass.
kern_return_t IMPL(VQX_UserClient, Stop)
{
    os_log(OS_LOG_DEFAULT, "VQXDriverUserClient::Stop_Impl(provider)");
    if (ivars && ivars->mDriver) {
        // Streaming reference, channels, then the attachment itself.
        ivars->mDriver->releaseStreaming(this);
        ivars->mDriver->releaseChannels(this);
        ivars->mDriver->detachUserClient(this);
    }
    return Stop(provider, SUPERDISPATCH);
}

kern_return_t IMPL(VQX_UserClient, CopyClientMemoryForType)
{
    if (!memory) {
        return kIOReturnBadArgument;
    }
    *memory = nullptr;
    // The out-pointer is cleared before the type is examined, so every failure leaves the caller
    // with null.
    switch (type) {
    case kMemoryType_ClientRecord:
        if (!ivars || !ivars->mRecordMemory) {
            return kIOReturnBadArgument;
        }
        // The extra retain is the reference passed to the caller; the client keeps its own in
        // mRecordMemory until free.
        ivars->mRecordMemory->retain();
        *memory = ivars->mRecordMemory;
        return kIOReturnSuccess;
    case kMemoryType_H2CSamples:
    case kMemoryType_C2HSamples:
    case kMemoryType_ControlBlock:
        if (!ivars || !ivars->mDriver) {
            return kIOReturnBadArgument;
        }
        // The sample rings and the control block belong to the driver, which chooses the
        // descriptor it returns for this client.
        return ivars->mDriver->getSharedMemory(this, type, options, memory);
    default:
        return kIOReturnBadArgument;
    }
}

ClientRecord* VQX_UserClient::GetClientRecord() const
{
    return ivars ? ivars->mRecord : nullptr;
}

uint32_t VQX_UserClient::GetClientType() const
{
    return ivars ? ivars->mClientType : 0;
}

bool VQX_UserClient::HoldsStreamingReference() const
{
    return ivars && ivars->mStreamingReference;
}

// Updates the driver's own flag first. streamingOn is only a mirror for the client, and it is
// skipped when the record was never created.
void VQX_UserClient::SetStreamingReference(bool held)
{
    if (!ivars) {
        return;
    }
    ivars->mStreamingReference = held;
    if (ivars->mRecord) {
        ivars->mRecord->streamingOn = held ? 1 : 0;
    }
}
