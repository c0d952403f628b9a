// VQX_Update_UserClient: object life, start and stop, and the selectors of
// the firmware-update client.
#include "VQX_Update_UserClient.h"
#include "VQX_Update_UserClientIVars.h"

#include <DriverKit/IOLib.h>
#include <new>
#include <os/log.h>

#include "VQXUserClientInterface.h"
#include "VQX_Driver.h"
#include "VQX_StructureMapping.h"
#include "VQX_TestAccessSelectors.h"

bool VQX_Update_UserClient::init()
{
    if (!super::init()) {
        return false;
    }
    // IONewZero zero-fills the record, so every pointer starts null and every prepared flag false
    // until AllocateAndWireMemory runs.
    ivars = IONewZero(VQX_Update_UserClient_IVars, 1);
    if (!ivars) {
        return false;
    }
    // The zero-filled record runs no constructors; the channel object has a
    // virtual destructor, so give it a real construction.
    new (&ivars->mUpdateEngine) com_tarvo_audio_VQXDriver_XDMA_Engine();
    return true;
}

void VQX_Update_UserClient::free()
{
    if (ivars) {
        // The buffers go first, then the driver reference. The explicit destructor call pairs with
        // the placement construction in init before the record is freed.
        UnwireAndFreeMemory();
        OSSafeReleaseNULL(ivars->mDriver);
        ivars->mUpdateEngine.~com_tarvo_audio_VQXDriver_XDMA_Engine();
        IOSafeDeleteNULL(ivars, VQX_Update_UserClient_IVars, 1);
    }
    super::free();
}

kern_return_t IMPL(VQX_Update_UserClient, Start)
{
    if (!provider) {
        os_log(OS_LOG_DEFAULT, "%s: provider is null!\n", "Start_Impl");
        OSSafeReleaseNULL(ivars->mDriver);
        return kIOReturnBadArgument;
    }
    const kern_return_t ret = Start(provider, SUPERDISPATCH);
    if (ret != kIOReturnSuccess) {
        os_log(OS_LOG_DEFAULT, "%s: Failed to start super!, Error: %d (0x%X)\n", "Start_Impl", ret, ret);
        OSSafeReleaseNULL(ivars->mDriver);
        return ret;
    }
    // A provider that is not a VQX_Driver yields null here, and the call answers
    // kIOReturnBadArgument although the superclass has already started.
    ivars->mDriver = OSDynamicCast(VQX_Driver, provider);
    if (!ivars->mDriver) {
        return kIOReturnBadArgument;
    }
    // This retain is balanced by the release in free. The client attaches to the driver only after
    // holding it.
    ivars->mDriver->retain();
    ivars->mClientType = kUserClientType_Update;
    ivars->mDriver->attachUpdateUserClient(this);
    // The service is registered last, once the driver knows this client.
    RegisterService();
    return kIOReturnSuccess;
}

kern_return_t IMPL(VQX_Update_UserClient, Stop)
{
    if (ivars && ivars->mDriver) {
        // Detached first, so the update-done interrupt no longer reaches this client.
        ivars->mDriver->detachUpdateUserClient(this);
    }
    // The buffers are released by free: while the card still reads a section
    // the driver holds this client, so they outlive the transfer.
    return Stop(provider, SUPERDISPATCH);
}

kern_return_t IMPL(VQX_Update_UserClient, CopyClientMemoryForType)
{
    (void)type;
    (void)options;
    (void)memory;
    return kIOReturnBadArgument; // the update client shares no memory
}

uint32_t VQX_Update_UserClient::GetClientType() const
{
    // Answers 0 before init has allocated the record, and until Start sets the type.
    return ivars ? ivars->mClientType : 0;
}

kern_return_t VQX_Update_UserClient::ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                                    const IOUserClientMethodDispatch* dispatch, OSObject* target,
                                                    void* reference)
{
    (void)dispatch;
    (void)target;
    (void)reference;
    // Every selector needs the driver, so both are checked before dispatching.
    if (!ivars) {
        return kIOReturnNoResources;
    }
    if (!ivars->mDriver) {
        return kIOReturnNotAttached;
    }
    switch (selector) {
    case ::method_TestWrite:
        // The test selectors answer success without acting when no arguments come. A section
        // transfer without arguments answers kIOReturnBadArgument, and QueryUpdateReady checks its
        // own arguments.
        return arguments ? VQXSelectorTestWrite(ivars->mDriver, arguments) : kIOReturnSuccess;
    case ::method_TestRead:
        return arguments ? VQXSelectorTestRead(ivars->mDriver, arguments) : kIOReturnSuccess;
    case ::method_EraseNVM:
        return ivars->mDriver->eraseNVM(this);
    case ::method_StartUpdate:
        return method_StartUpdate();
    case ::method_StopUpdate:
        return method_StopUpdate();
    case ::method_TransferUpdateSection:
        return arguments ? method_TransferUpdateSection(arguments) : kIOReturnBadArgument;
    case ::method_QueryUpdateReady:
        return method_QueryUpdateReady(arguments);
    default:
        return kIOReturnInvalid;
    }
}

IOReturn VQX_Update_UserClient::method_StartUpdate()
{
    // The cast of this against its own class is the check that gates the selector.
    if (!OSDynamicCast(VQX_Update_UserClient, this)) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::UpdateUserClient::method_StartUpdate: not a user client\n\n",
               "method_StartUpdate");
        return kIOReturnBadArgument;
    }
    // A repeated start replaces the earlier buffers instead of leaking them,
    // once the card no longer reads them.
    if (sectionInFlight()) {
        return kIOReturnBusy;
    }
    // The old buffers are freed before new ones are made. If allocation stops partway, whatever
    // was created stays in the record until the next UnwireAndFreeMemory or free.
    UnwireAndFreeMemory();
    const IOReturn ret = AllocateAndWireMemory();
    if (ret != kIOReturnSuccess) {
        os_log(OS_LOG_DEFAULT,
               "%s: VQXDriver::UpdateUserClient::method_StartUpdate: could not allocate and wire memory\n\n",
               "method_StartUpdate");
        return ret;
    }
    // The driver is told to start only after buffers and the descriptor exist.
    return ivars->mDriver->StartNVMUpdate(this);
}

IOReturn VQX_Update_UserClient::method_StopUpdate()
{
    if (!OSDynamicCast(VQX_Update_UserClient, this)) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::UpdateUserClient::method_StopUpdate: not a user client\n\n",
               "method_StopUpdate");
        return kIOReturnBadArgument;
    }
    if (sectionInFlight()) {
        return kIOReturnBusy; // the card still reads the buffer
    }
    // Freeing answers success even when nothing was allocated.
    UnwireAndFreeMemory();
    return kIOReturnSuccess;
}

IOReturn VQX_Update_UserClient::method_TransferUpdateSection(IOUserClientMethodArguments* arguments)
{
    // Inline structure input takes precedence over a descriptor. With neither present, the call
    // answers success and sends nothing.
    if (arguments->structureInput) {
        const auto* bytes = static_cast<const uint8_t*>(arguments->structureInput->getBytesNoCopy());
        const uint64_t length = arguments->structureInput->getLength();
        // Null bytes with a nonzero length send nothing. Null bytes with zero length go on as an
        // empty section.
        if (!bytes && length != 0) {
            return kIOReturnSuccess;
        }
        return sendSection(bytes, length);
    }
    if (!arguments->structureInputDescriptor) {
        return kIOReturnSuccess;
    }
    // The mapping lives until this function returns, so its bytes stay mapped through sendSection
    // and are unmapped on each return path.
    VQXStructureMapping mapping(arguments->structureInputDescriptor);
    if (mapping.result() != kIOReturnSuccess) {
        return mapping.result();
    }
    if (!mapping.bytes()) {
        return kIOReturnSuccess;
    }
    return sendSection(mapping.bytes(), mapping.length());
}

IOReturn VQX_Update_UserClient::sendSection(const uint8_t* bytes, uint64_t length)
{
    // A length equal to kUpdateSectionSize is accepted; one byte more is refused before any state
    // changes.
    if (length > kUpdateSectionSize) {
        return kIOReturnBadArgument; // the buffer holds one section; never send part of one
    }
    if (!ivars->mUpdateBufferAddress || !ivars->mSGDescriptorAddress) {
        return kIOReturnNoMemory;
    }
    // The driver checks, copies and starts on its queue; a section is answered
    // 0 only when its transfer has really been started.
    ivars->mPendingSection = bytes;
    ivars->mPendingLength = static_cast<uint32_t>(length);
    const IOReturn ret = ivars->mDriver->transferUpdateSection(this);
    ivars->mPendingSection = nullptr;
    ivars->mPendingLength = 0;
    return ret;
}

IOReturn VQX_Update_UserClient::method_QueryUpdateReady(IOUserClientMethodArguments* arguments)
{
    if (!OSDynamicCast(VQX_Update_UserClient, this)) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriverUpdateUserClient::method_StartUpdate: not a user client\n\n",
               "method_QueryUpdateReady");
        return kIOReturnBadArgument;
    }
    if (!ivars->mDriver) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::UpdateUserClient::method_StartUpdate: no provider\n\n",
               "method_QueryUpdateReady");
        return kIOReturnNotAttached;
    }
    if (!arguments || !arguments->scalarOutput || arguments->scalarOutputCount < 1) {
        os_log(OS_LOG_DEFAULT, "%s: VQXDriver::UserClient::method_TestRead: pReturnedData is invalid\n\n",
               "method_QueryUpdateReady");
        return kIOReturnBadArgument;
    }
    uint64_t& out = arguments->scalarOutput[0];
    // As in the test read, the low half is seeded from the existing output and the high 32 bits
    // are kept.
    uint32_t ready = static_cast<uint32_t>(out);
    const IOReturn ret = ivars->mDriver->queryUpdateIsReady(this, &ready);
    out = (out & 0xFFFFFFFF00000000ull) | ready;
    return ret;
}

bool VQX_Update_UserClient::sectionInFlight()
{
    // Only a kIOReturnBusy answer counts as in flight; any other answer, errors included, lets
    // buffers be freed or replaced.
    return ivars && ivars->mDriver && ivars->mDriver->updateSectionInFlight(this) == kIOReturnBusy;
}
