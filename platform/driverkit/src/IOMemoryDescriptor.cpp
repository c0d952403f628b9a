#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOMemoryMap.h>

#include <DriverKitStandIn/SharedMemory.h>

OSDefineMetaClass(IOMemoryDescriptor, OSObject);

kern_return_t IOMemoryDescriptor::GetLength(uint64_t* length)
{
    if (!length)
        return kIOReturnBadArgument;
    *length = GetBacking().length;
    return kIOReturnSuccess;
}

kern_return_t IOMemoryDescriptor::CreateMapping(uint64_t options, uint64_t address, uint64_t offset, uint64_t length,
                                                uint64_t, IOMemoryMap** map)
{
    if (!map)
        return kIOReturnBadArgument;
    if ((options & kIOMemoryMapFixedAddress) || address)
        return kIOReturnUnsupported;
    Backing backing = GetBacking();
    if (!backing.address || offset > backing.length)
        return kIOReturnBadArgument;
    if (length == 0)
        length = backing.length - offset;
    if (length > backing.length - offset)
        return kIOReturnBadArgument;
    *map = IOMemoryMap::withMemory(this, uint64_t(uintptr_t(backing.address)) + offset, offset, length);
    return kIOReturnSuccess;
}

namespace driverkit {

kern_return_t SharedMemoryHandle(IOMemoryDescriptor* memory, int* fd, uint64_t* offset, uint64_t* length)
{
    if (!memory || !fd || !offset || !length)
        return kIOReturnBadArgument;
    IOMemoryDescriptor::Backing backing = memory->GetBacking();
    if (backing.fd < 0)
        return kIOReturnUnsupported;
    *fd = backing.fd;
    *offset = backing.fdOffset;
    *length = backing.length;
    return kIOReturnSuccess;
}

} // namespace driverkit
