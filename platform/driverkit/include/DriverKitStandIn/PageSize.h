// Stand-in only: the page size that IOVMPageSize reports and buffer memory
// uses. It starts at 4096, or at the value of the environment variable
// VQX_PAGE_SIZE (e.g. 16384, as on machines with 16 KiB pages) when the
// program starts; a value that is not a power of two of at least the host's
// page size stops the program.
#pragma once

#include <cstdint>

namespace driverkit {

// Sets the page size for memory made from now on; false (nothing changed)
// unless `bytes` is a power of two of at least the host's page size. Memory
// made before keeps its pages.
bool SetPageSize(uint64_t bytes);

} // namespace driverkit
