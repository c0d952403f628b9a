// A connection of a client program to a service.
#pragma once

#include <cstdint>

#include <DriverKit/IOService.h>

class IOMemoryDescriptor;
class OSAction;
class OSData;

// The arguments of one external method call. Scalar input and output are arrays paired with their
// counts, structure input may come as OSData or as a memory descriptor, and completion is the
// action given with the call.
struct IOUserClientMethodArguments {
    uint64_t version;
    uint64_t selector;
    OSAction* completion;
    const uint64_t* scalarInput;
    uint32_t scalarInputCount;
    OSData* structureInput;
    IOMemoryDescriptor* structureInputDescriptor;
    uint64_t* scalarOutput;
    uint32_t scalarOutputCount;
    OSData* structureOutput; // a method that answers with new data stores it here; the caller releases it
    IOMemoryDescriptor* structureOutputDescriptor;
    uint64_t structureOutputMaximumSize;
};

typedef kern_return_t (*IOUserClientMethodFunction)(OSObject* target, void* reference,
                                                    IOUserClientMethodArguments* arguments);

// One entry of a method table: the function to call, plus fields that describe the completion,
// scalar counts and structure sizes that a selector expects.
struct IOUserClientMethodDispatch {
    IOUserClientMethodFunction function;
    uint32_t checkCompletionExists;
    uint32_t checkScalarInputCount;
    uint32_t checkStructureInputSize;
    uint32_t checkScalarOutputCount;
    uint32_t checkStructureOutputSize;
};

constexpr uint64_t IOUserClient_CopyClientMemoryForType_ID = 0x4F2D'7C1E'A3B5'2001ull;

// The record for a CopyClientMemoryForType message: the type asked for, plus out-pointers through
// which the options and the memory descriptor come back.
struct IOUserClient_CopyClientMemoryForType_Args {
    uint64_t type;
    uint64_t* options;
    IOMemoryDescriptor** memory;
};

class IOUserClient : public IOService {
public:
    kern_return_t Dispatch(const IORPC rpc) override;
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    // Without supermethod, the message goes through the object's own Dispatch; with one, it goes
    // to that class's behaviour, as IOService's messages do.
    kern_return_t CopyClientMemoryForType(uint64_t type, uint64_t* options, IOMemoryDescriptor** memory,
                                          OSDispatchMethod supermethod = nullptr);
    // The base answers kIOReturnUnsupported.
    kern_return_t CopyClientMemoryForType_Impl(uint64_t type, uint64_t* options, IOMemoryDescriptor** memory);

    // A plain virtual, not a message. The base answers kIOReturnUnsupported.
    virtual kern_return_t ExternalMethod(uint64_t selector, IOUserClientMethodArguments* arguments,
                                         const IOUserClientMethodDispatch* dispatch, OSObject* target,
                                         void* reference);
};
