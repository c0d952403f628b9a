// Buffers live in a memfd mapped MAP_SHARED, so another process can map the
// very same bytes later.
#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/IOLib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "LiveCounts.h"

// Registered with a factory, so the class can be made by name; Create below builds instances
// directly with new.
OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor);

namespace {

// The smallest multiple of `unit` at or above `value`: roundUp(5000, 4096) is 8192. `unit` must
// not be zero.
uint64_t roundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Maps `size` bytes of `fd` at an address aligned to `alignment` (a power of two).
void* mapAligned(int fd, uint64_t size, uint64_t alignment)
{
    const uint64_t hostPage = uint64_t(sysconf(_SC_PAGESIZE));
    // mmap already returns host-page-aligned addresses, so no extra work is needed up to that
    // alignment.
    if (alignment <= hostPage)
        return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Reserve room to slide to an aligned start, then map the file there.
    uint64_t reserve = size + alignment;
    // A PROT_NONE reservation of size + alignment bytes always holds an aligned start followed by
    // `size` bytes.
    void* area = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return MAP_FAILED;
    uint64_t start = roundUp(uint64_t(uintptr_t(area)), alignment);
    void* mapped = mmap(reinterpret_cast<void*>(uintptr_t(start)), size, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, 0);
    if (mapped == MAP_FAILED) {
        munmap(area, reserve);
        return MAP_FAILED;
    }
    // Unmaps the unused ends: with area 0x1000, alignment 0x4000 and size 0x4000, the reservation
    // is 0x8000, start is 0x4000, head is 0x3000 and tail is 0x1000.
    uint64_t head = start - uint64_t(uintptr_t(area));
    if (head)
        munmap(area, head);
    uint64_t tail = reserve - head - size;
    if (tail)
        munmap(reinterpret_cast<void*>(uintptr_t(start + size)), tail);
    return mapped;
}

} // namespace

kern_return_t IOBufferMemoryDescriptor::Create(uint64_t options, uint64_t capacity, uint64_t alignment,
                                               IOBufferMemoryDescriptor** memory)
{
    // An alignment of 0 passes this check (0 & (0 - 1) is 0) and is then raised to the page size
    // below.
    if (!memory || capacity == 0 || (alignment & (alignment - 1)))
        return kIOReturnBadArgument;
    // Whole pages of the platform's page size, starting on a page.
    const uint64_t page = IOVMPageSize;
    // Capacity 5000 with 4096-byte pages maps 8192 bytes, while the length stays 5000.
    const uint64_t size = roundUp(capacity, page);
    if (alignment < page)
        alignment = page;
    // The memfd is the shared-memory file another process maps; MFD_CLOEXEC keeps it from leaking
    // into exec'd programs.
    int fd = memfd_create("vqx-buffer", MFD_CLOEXEC);
    if (fd < 0)
        return kIOReturnNoMemory;
    // Without sizing the file first, touching the mapping past its end would raise SIGBUS.
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return kIOReturnNoMemory;
    }
    void* address = mapAligned(fd, size, alignment);
    if (address == MAP_FAILED) {
        close(fd);
        return kIOReturnNoMemory;
    }
    // A new file reads as zeros.
    auto* m = new IOBufferMemoryDescriptor;
    m->mAddress = static_cast<uint8_t*>(address);
    m->mCapacity = capacity;
    m->mLength = capacity;
    m->mMappedSize = size;
    // Only the in/out direction bits of `options` are kept.
    m->mDirection = options & kIOMemoryDirectionInOut;
    m->mFd = fd;
    // Counted for liveBufferCount; free decrements only while mFd is valid, so each buffer is
    // counted down once.
    driverkit::detail::bufferCreated();
    *memory = m;
    return kIOReturnSuccess;
}

kern_return_t IOBufferMemoryDescriptor::SetLength(uint64_t length)
{
    // The length may shrink and grow again up to the capacity; the mapping itself never changes
    // size.
    if (length > mCapacity)
        return kIOReturnNoSpace;
    mLength = length;
    return kIOReturnSuccess;
}

kern_return_t IOBufferMemoryDescriptor::GetAddressRange(IOAddressSegment* range)
{
    if (!range)
        return kIOReturnBadArgument;
    range->address = uint64_t(uintptr_t(mAddress));
    range->length = mLength;
    return kIOReturnSuccess;
}

IOMemoryDescriptor::Backing IOBufferMemoryDescriptor::GetBacking() const
{
    // Reports the current length, not the capacity or the mapped size.
    return Backing { mAddress, mLength, mFd, 0, mDirection };
}

void IOBufferMemoryDescriptor::free()
{
    if (mFd >= 0)
        driverkit::detail::bufferFreed();
    if (mAddress)
        munmap(mAddress, mMappedSize);
    if (mFd >= 0)
        close(mFd);
    // Clearing these makes a second pass through free skip the count, unmap and close.
    mAddress = nullptr;
    mFd = -1;
    IOMemoryDescriptor::free();
}
