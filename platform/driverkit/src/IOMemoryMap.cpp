/*
 * Keeps a retained descriptor together with the address, offset and length a mapping was made
 * with. The getters return those values unchanged, and free drops the descriptor reference.
 */
#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOMemoryMap.h>

OSDefineMetaClassAndStructors(IOMemoryMap, OSObject);

IOMemoryMap* IOMemoryMap::withMemory(IOMemoryDescriptor* memory, uint64_t address, uint64_t offset, uint64_t length)
{
    if (!memory)
        return nullptr;
    auto* map = new IOMemoryMap;
    // Keeps the descriptor alive for the map's lifetime; free balances this retain.
    memory->retain();
    map->mMemory = memory;
    map->mAddress = address;
    map->mOffset = offset;
    map->mLength = length;
    return map;
}

uint64_t IOMemoryMap::GetAddress()
{
    return mAddress;
}

uint64_t IOMemoryMap::GetLength()
{
    return mLength;
}

uint64_t IOMemoryMap::GetOffset()
{
    return mOffset;
}

void IOMemoryMap::free()
{
    OSSafeReleaseNULL(mMemory);
    OSObject::free();
}
