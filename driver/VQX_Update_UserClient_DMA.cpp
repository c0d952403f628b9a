// VQX_Update_UserClient: the update buffer, its one XDMA descriptor and the
// host-to-card channel that carries each section to the card.
#include "VQX_Update_UserClient.h"
#include "VQX_Update_UserClientIVars.h"

#include <DriverKit/IOLib.h>
#include <cstddef>
#include <cstring>
#include <os/log.h>

#include "VQXUserClientInterface.h"
#include "VQX_DMACommand.h"
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"
#include "VQX_ZeroedBuffer.h"

namespace {

// The descriptor has its own buffer, sized to exactly one descriptor.
constexpr uint64_t kSGDescriptorBytes = sizeof(XDMADescriptor);
// The same mask bit is given to SetEngineMask and matched by DidEngineInterrupt in
// CheckForCompletedTransfer.
constexpr uint32_t kUpdateEngineMask = 1;

// Creates a page-aligned buffer of `size` bytes, sets its length, zeroes it
// and returns its address. Creation errors are passed back; a creation that
// yields no buffer answers success with *buffer empty.
IOReturn createZeroedBuffer(uint64_t direction, uint64_t size, IOBufferMemoryDescriptor** buffer, uint8_t** address)
{
    // The buffer is aligned to the page size. On failure *address is left untouched.
    IOReturn ret = IOBufferMemoryDescriptor::Create(direction, size, IOVMPageSize, buffer);
    if (ret != kIOReturnSuccess || !*buffer) {
        return ret;
    }
    *address = VQXZeroedAddress(*buffer, size);
    return kIOReturnSuccess;
}

// Prepares the first `length` bytes from offset 0 as one segment. The bus address is written only
// on success.
bool prepareOneSegment(IODMACommand* command, IOMemoryDescriptor* memory, uint64_t length, uint64_t* busAddress)
{
    IOAddressSegment segment{};
    if (VQXPrepareOneSegment(command, memory, 0, length, &segment) != kIOReturnSuccess) {
        return false;
    }
    *busAddress = segment.address;
    return true;
}

} // namespace

IOReturn VQX_Update_UserClient::InitEngine(IOPCIDevice* device, uint32_t channelOffset)
{
    if (!device || !ivars) {
        return kIOReturnInvalid;
    }
    com_tarvo_audio_VQXDriver_XDMA_Engine& engine = ivars->mUpdateEngine;
    engine.SetEngine(device, channelOffset);
    uint32_t identifier = 0;
    // The identifier is read from BAR 1 at the channel offset, and its upper 16 bits must equal
    // kXdmaIdH2C.
    device->MemoryRead32(1, channelOffset, &identifier);
    if ((identifier >> 16) != kXdmaIdH2C) {
        return kIOReturnInvalid; // left bound
    }
    engine.mDirection = 0;
    engine.mIncrementingAddress = 1;
    engine.SetEngineMask(kUpdateEngineMask);
    return kIOReturnSuccess;
}

IOReturn VQX_Update_UserClient::AllocateAndWireMemory()
{
    // Steps run in this order: descriptor buffer, its DMA command, update buffer, its DMA command.
    // Each failure returns at once and leaves the earlier objects in the record for
    // UnwireAndFreeMemory to release.
    IOReturn ret = createZeroedBuffer(kIOMemoryDirectionInOut, kSGDescriptorBytes, &ivars->mSGDescriptor,
                                      &ivars->mSGDescriptorAddress);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    // Creation can succeed without yielding a buffer; that case is turned into kIOReturnNoMemory.
    if (!ivars->mSGDescriptor) {
        os_log(OS_LOG_DEFAULT,
               "%s: VQXDriver::UpdateUserClient::AllocateAndWireMemory(): failed to allocate the SG descriptor\n",
               "AllocateAndWireMemory");
        return kIOReturnNoMemory;
    }

    // Without a driver or its state, the device is null and is passed on as is.
    const VQX_Driver_IVars* driverState = ivars->mDriver ? ivars->mDriver->GetIVars() : nullptr;
    IOPCIDevice* device = driverState ? driverState->mPCIDevice : nullptr;

    ret = VQXCreateDMACommand(device, &ivars->mUpdateDescDMAC);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (!ivars->mUpdateDescDMAC) {
        os_log(OS_LOG_DEFAULT,
               "%s: VQXDriver::VQXDriverUpdateUserClient::AllocateAndWireMemory(): failed to allocate Update DescDMAC\n",
               "AllocateAndWireMemory");
        return kIOReturnNoMemory;
    }

    ret = createZeroedBuffer(kIOMemoryDirectionOut, kUpdateSectionSize, &ivars->mUpdateBuffer,
                             &ivars->mUpdateBufferAddress);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (!ivars->mUpdateBuffer) {
        os_log(OS_LOG_DEFAULT,
               "%s: VQXDriver::VQXDriverUpdateUserClient::AllocateAndWireMemory(): failed to allocate the update buffer\n",
               "AllocateAndWireMemory");
        return kIOReturnNoMemory;
    }

    ret = VQXCreateDMACommand(device, &ivars->mUpdateBufferDMAC);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (!ivars->mUpdateBufferDMAC) {
        os_log(OS_LOG_DEFAULT,
               "%s: VQXDriver::VQXDriverUpdateUserClient::AllocateAndWireMemory(): failed to allocate mUpdateBufferDMAC\n",
               "AllocateAndWireMemory");
        return kIOReturnNoMemory;
    }

    uint64_t descriptorBus = 0, bufferBus = 0;
    // Both prepares are attempted, and each flag records its own outcome, so UnwireAndFreeMemory
    // completes only what was prepared.
    ivars->mSGDescriptorPrepared =
        prepareOneSegment(ivars->mUpdateDescDMAC, ivars->mSGDescriptor, kSGDescriptorBytes, &descriptorBus);
    ivars->mUpdateBufferPrepared =
        prepareOneSegment(ivars->mUpdateBufferDMAC, ivars->mUpdateBuffer, kUpdateSectionSize, &bufferBus);
    if (!ivars->mSGDescriptorPrepared || !ivars->mUpdateBufferPrepared || !ivars->mSGDescriptorAddress) {
        return kIOReturnSuccess; // no descriptor: sections are refused as unsendable
    }

    // The descriptor starts with length 0 and destination 0, with the update buffer as source.
    // LoadPendingSection rewrites the length for each section.
    XDMADescriptor descriptor{};
    descriptor.control = kXdmaDescriptorControl;
    descriptor.length = 0;
    descriptor.srcAddrLo = static_cast<uint32_t>(bufferBus);
    descriptor.srcAddrHi = static_cast<uint32_t>(bufferBus >> 32);
    memcpy(ivars->mSGDescriptorAddress, &descriptor, sizeof(descriptor));
    ivars->mSGDescriptorBusAddress = descriptorBus;
    // The head is set here and set again before every start in InitiateTransfer.
    ivars->mUpdateEngine.SetSGDescHead(ivars->mSGDescriptorBusAddress, 0);
    return kIOReturnSuccess;
}

IOReturn VQX_Update_UserClient::UnwireAndFreeMemory()
{
    if (!ivars) {
        return kIOReturnSuccess;
    }
    // Each CompleteDMA is guarded by its prepared flag, and everything is released and nulled. A
    // second call finds nothing left to complete.
    if (ivars->mSGDescriptorPrepared) {
        ivars->mUpdateDescDMAC->CompleteDMA(0);
        ivars->mSGDescriptorPrepared = false;
    }
    if (ivars->mUpdateBufferPrepared) {
        ivars->mUpdateBufferDMAC->CompleteDMA(0);
        ivars->mUpdateBufferPrepared = false;
    }
    // A zero descriptor bus address makes InitiateTransfer answer kIOReturnError until buffers are
    // allocated again.
    ivars->mSGDescriptorBusAddress = 0;
    OSSafeReleaseNULL(ivars->mUpdateDescDMAC);
    OSSafeReleaseNULL(ivars->mUpdateBufferDMAC);
    OSSafeReleaseNULL(ivars->mSGDescriptor);
    OSSafeReleaseNULL(ivars->mUpdateBuffer);
    ivars->mSGDescriptorAddress = nullptr;
    ivars->mUpdateBufferAddress = nullptr;
    return kIOReturnSuccess;
}

bool VQX_Update_UserClient::IsTransferInFlight() const
{
    // Only the kRunning state counts as in flight.
    return ivars && ivars->mUpdateEngine.mState == com_tarvo_audio_VQXDriver_XDMA_Engine::kRunning;
}

bool VQX_Update_UserClient::PollTransfer()
{
    // An idle channel answers false without any hardware access. Otherwise completion is checked
    // once and the state read again.
    if (!IsTransferInFlight()) {
        return false;
    }
    CheckForCompletedTransfer(kUpdateEngineMask);
    return IsTransferInFlight();
}

bool VQX_Update_UserClient::LastRunCompletedDescriptor() const
{
    return ivars && (ivars->mUpdateEngine.mLastStatus & kXdmaStatusDescCompleted) != 0;
}

void VQX_Update_UserClient::AbandonTransfer(bool cardPresent)
{
    // With the card present the run is stopped. Without it only the state is set to kReady, with
    // no register access.
    if (!IsTransferInFlight()) {
        return;
    }
    if (cardPresent) {
        ivars->mUpdateEngine.StopRun();
    } else {
        ivars->mUpdateEngine.mState = com_tarvo_audio_VQXDriver_XDMA_Engine::kReady;
    }
}

IOReturn VQX_Update_UserClient::LoadPendingSection()
{
    if (!ivars->mUpdateBufferAddress || !ivars->mSGDescriptorAddress) {
        return kIOReturnNoMemory;
    }
    const uint32_t length = ivars->mPendingLength;
    if (length > kUpdateSectionSize) {
        return kIOReturnBadArgument;
    }
    // The whole buffer is cleared before the copy. After a 4096-byte section, a following 100-byte
    // one leaves bytes 100 to 4095 zero.
    memset(ivars->mUpdateBufferAddress, 0, kUpdateSectionSize);
    if (length != 0 && ivars->mPendingSection) {
        memcpy(ivars->mUpdateBufferAddress, ivars->mPendingSection, length);
    }
    // Only the descriptor's length field is rewritten in place; its control word and addresses
    // stay as AllocateAndWireMemory wrote them.
    memcpy(ivars->mSGDescriptorAddress + offsetof(XDMADescriptor, length), &length, sizeof(length));
    return kIOReturnSuccess;
}

IOReturn VQX_Update_UserClient::InitiateTransfer()
{
    if (IsTransferInFlight()) {
        return kIOReturnBusy; // the channel still carries the previous section
    }
    // A zero address means AllocateAndWireMemory produced no descriptor.
    if (!ivars->mSGDescriptorBusAddress) {
        return kIOReturnError;
    }
    // The head is written before each start, so every run begins at the single descriptor.
    ivars->mUpdateEngine.SetSGDescHead(ivars->mSGDescriptorBusAddress, 0);
    ivars->mUpdateEngine.Start();
    return kIOReturnSuccess;
}

IOReturn VQX_Update_UserClient::CheckForCompletedTransfer(uint32_t mask)
{
    com_tarvo_audio_VQXDriver_XDMA_Engine& engine = ivars->mUpdateEngine;
    // An interrupt for another channel leaves this one untouched.
    if (!engine.DidEngineInterrupt(mask)) {
        return kIOReturnSuccess;
    }
    // Timing stops before the acknowledgment.
    engine.StopTiming();
    // Acknowledging the channel makes it ready again, unless it still reports
    // busy: then its buffer stays in use until a later look (PollTransfer)
    // finds the channel idle.
    engine.ClearInterrupt();
    return kIOReturnSuccess;
}
