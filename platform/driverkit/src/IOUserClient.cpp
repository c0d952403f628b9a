/*
 * Routes the user-client memory call through the RPC dispatch chain. CopyClientMemoryForType packs
 * its arguments into an IORPC and sends it to the given supermethod, or else to Dispatch, which
 * hands it to _Dispatch. _Dispatch unpacks that one message and calls the _Impl, passing any other
 * message to IOService::_Dispatch. Both the base _Impl and ExternalMethod answer
 * kIOReturnUnsupported, so a subclass must override them to offer either.
 */
#include <DriverKit/IOUserClient.h>

OSDefineMetaClassAndStructors(IOUserClient, IOService);

kern_return_t IOUserClient::Dispatch(const IORPC rpc)
{
    return _Dispatch(this, rpc);
}

kern_return_t IOUserClient::_Dispatch(OSObject* self, const IORPC rpc)
{
    if (rpc.msgid == IOUserClient_CopyClientMemoryForType_ID) {
        auto* args = static_cast<IOUserClient_CopyClientMemoryForType_Args*>(rpc.args);
        return static_cast<IOUserClient*>(self)->CopyClientMemoryForType_Impl(args->type, args->options,
                                                                               args->memory);
    }
    return IOService::_Dispatch(self, rpc);
}

kern_return_t IOUserClient::CopyClientMemoryForType(uint64_t type, uint64_t* options, IOMemoryDescriptor** memory,
                                                    OSDispatchMethod supermethod)
{
    IOUserClient_CopyClientMemoryForType_Args args { type, options, memory };
    IORPC rpc { IOUserClient_CopyClientMemoryForType_ID, &args };
    return supermethod ? supermethod(this, rpc) : Dispatch(rpc);
}

kern_return_t IOUserClient::CopyClientMemoryForType_Impl(uint64_t, uint64_t*, IOMemoryDescriptor**)
{
    return kIOReturnUnsupported;
}

kern_return_t IOUserClient::ExternalMethod(uint64_t, IOUserClientMethodArguments*, const IOUserClientMethodDispatch*,
                                           OSObject*, void*)
{
    return kIOReturnUnsupported;
}
