/*
 * Runs one external-method call on a user client: it builds IOUserClientMethodArguments from a
 * MethodRequest, hands them to the runtime, and copies the scalar and structure answers into a
 * MethodResult. Structure input larger than proto::kInlineStructureBytes is copied into a fresh
 * in/out buffer descriptor, and smaller non-empty input is wrapped in an OSData. Output room over
 * the same threshold gets its own descriptor. Every object created here is released before
 * returning, on the allocation-failure paths as well.
 */
#include "MethodCall.h"

#include "Messages.h"

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKit/OSData.h>
#include <DriverKitStandIn/Runtime.h>

#include <algorithm>
#include <cstring>

namespace machine {

namespace {

// Returns a descriptor holding one reference for the caller, with its length set to the full
// capacity, or null when creation fails.
IOBufferMemoryDescriptor* makeBuffer(uint64_t length)
{
    IOBufferMemoryDescriptor* buffer = nullptr;
    if (IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, length, 0, &buffer) != kIOReturnSuccess || !buffer)
        return nullptr;
    buffer->SetLength(length);
    return buffer;
}

// Start of the descriptor's mapped bytes; callers read or write at most the length they created it
// with.
uint8_t* bytesOf(IOBufferMemoryDescriptor* buffer)
{
    IOAddressSegment range {};
    buffer->GetAddressRange(&range);
    return reinterpret_cast<uint8_t*>(range.address);
}

} // namespace

MethodResult callMethod(driverkit::Runtime& runtime, IOUserClient* client, const MethodRequest& request)
{
    MethodResult result;
    IOUserClientMethodArguments arguments {};
    arguments.version = 2;
    // With no scalars the method sees a null array rather than a pointer into the unused request
    // array.
    arguments.scalarInput = request.scalarInputCount ? request.scalarInput.data() : nullptr;
    arguments.scalarInputCount = request.scalarInputCount;

    IOBufferMemoryDescriptor* inputBuffer = nullptr;
    // With the 4096-byte threshold, a 5000-byte input goes through a descriptor, a 4096-byte input
    // goes inline as OSData, and an empty input sets neither.
    if (request.structureInput.size() > proto::kInlineStructureBytes) {
        inputBuffer = makeBuffer(request.structureInput.size());
        if (!inputBuffer) {
            result.status = kIOReturnNoMemory;
            return result;
        }
        std::memcpy(bytesOf(inputBuffer), request.structureInput.data(), request.structureInput.size());
        arguments.structureInputDescriptor = inputBuffer;
    } else if (!request.structureInput.empty()) {
        arguments.structureInput = OSData::withBytes(request.structureInput.data(), request.structureInput.size());
    }

    // The method writes its scalars straight into the result's own array, up to the caller's room.
    arguments.scalarOutput = request.scalarOutputRoom ? result.scalarOutput.data() : nullptr;
    arguments.scalarOutputCount = request.scalarOutputRoom;

    IOBufferMemoryDescriptor* outputBuffer = nullptr;
    if (request.structureOutputRoom > proto::kInlineStructureBytes) {
        outputBuffer = makeBuffer(request.structureOutputRoom);
        if (!outputBuffer) {
            // Undoes the input side already built: only one of these two is non-null.
            OSSafeReleaseNULL(arguments.structureInput);
            OSSafeReleaseNULL(inputBuffer);
            result.status = kIOReturnNoMemory;
            return result;
        }
        arguments.structureOutputDescriptor = outputBuffer;
    }
    // The caller's room, as the kernel gives it: an input the method may read.
    arguments.structureOutputMaximumSize = request.structureOutputRoom;

    // An answer larger than the room has been dropped by the runtime, with
    // kIOReturnBadArgument: nothing of it reaches the caller.
    result.status = runtime.callExternalMethod(client, request.selector, &arguments);

    // Reports no more scalars than the caller made room for: room 2 with a reported count of 4
    // gives 2.
    result.scalarOutputCount = std::min(arguments.scalarOutputCount, request.scalarOutputRoom);
    // An OSData answer is used even when an output descriptor was also passed. It is copied, then
    // released here.
    if (arguments.structureOutput) {
        auto* bytes = static_cast<const uint8_t*>(arguments.structureOutput->getBytesNoCopy());
        size_t n = arguments.structureOutput->getLength();
        // A null or empty OSData leaves structureOutput empty.
        if (bytes && n)
            result.structureOutput.assign(bytes, bytes + n);
        arguments.structureOutput->release();
    } else if (outputBuffer) {
        // The method wrote into the caller's buffer in place: all of it goes back.
        result.structureOutput.assign(bytesOf(outputBuffer), bytesOf(outputBuffer) + request.structureOutputRoom);
    }
    // Releases each input and output object still held, whether the call succeeded or not.
    OSSafeReleaseNULL(arguments.structureInput);
    OSSafeReleaseNULL(inputBuffer);
    OSSafeReleaseNULL(outputBuffer);
    return result;
}

} // namespace machine
