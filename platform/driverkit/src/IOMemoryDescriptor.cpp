/*
 * Answers length and mapping requests from the descriptor's backing, which holds an address,
 * length and optional file descriptor, and hands out that file handle for sharing. A mapping is a
 * view at the backing's own address plus an offset; no new memory is set up for it.
 */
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
                                                uint64_t alignment, IOMemoryMap** map)
{
    // Alignment must be zero or a power of two, since x & (x - 1) is zero only then: 8 & 7 = 0,
    // but 12 & 11 = 8.
    if (!map || (alignment & (alignment - 1)))
        return kIOReturnBadArgument;
    // Placement at a caller-chosen address is not offered; every mapping sits at the backing's
    // address.
    if ((options & kIOMemoryMapFixedAddress) || address)
        return kIOReturnUnsupported;
    Backing backing = GetBacking();
    if (!backing.address || offset > backing.length)
        return kIOReturnBadArgument;
    // A zero length means the rest of the backing from offset. With offset equal to the backing
    // length, this gives an empty mapping.
    if (length == 0)
        length = backing.length - offset;
    // Comparing against the remainder instead of offset + length keeps the check from overflowing.
    if (length > backing.length - offset)
        return kIOReturnBadArgument;
    // The mapping shares the memory's pages: it starts where the range does,
    // so an alignment that the range's start does not have cannot be given.
    const uint64_t start = uint64_t(uintptr_t(backing.address)) + offset;
    if (alignment && start % alignment)
        return kIOReturnNotAligned;
    *map = IOMemoryMap::withMemory(this, start, offset, length);
    return kIOReturnSuccess;
}

namespace driverkit {

kern_return_t SharedMemoryHandle(IOMemoryDescriptor* memory, int* fd, uint64_t* offset, uint64_t* length)
{
    if (!memory || !fd || !offset || !length)
        return kIOReturnBadArgument;
    IOMemoryDescriptor::Backing backing = memory->GetBacking();
    // A negative fd means the backing has no file behind it, so there is no handle to give.
    if (backing.fd < 0)
        return kIOReturnUnsupported;
    *fd = backing.fd;
    *offset = backing.fdOffset;
    *length = backing.length;
    return kIOReturnSuccess;
}

} // namespace driverkit
