// Stand-in only: the shared-memory file behind a buffer memory descriptor, so
// that another process can map the same bytes (mmap of `length` bytes at
// `offset` of `fd`, MAP_SHARED). The descriptor is not duplicated: it stays
// valid while the memory descriptor lives.
#pragma once

#include <cstdint>

#include <DriverKit/IOReturn.h>

class IOMemoryDescriptor;

namespace driverkit {

// kIOReturnBadArgument for null arguments, kIOReturnUnsupported for memory
// without a shared-memory file.
kern_return_t SharedMemoryHandle(IOMemoryDescriptor* memory, int* fd, uint64_t* offset, uint64_t* length);

} // namespace driverkit
