// IOVMPageSize: 4096 unless the environment or a test sets another size.
#include <DriverKit/IOLib.h>
#include <DriverKitStandIn/PageSize.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

uint64_t gPageSize = 4096;

bool acceptable(uint64_t bytes)
{
    const uint64_t host = uint64_t(sysconf(_SC_PAGESIZE));
    return bytes >= host && (bytes & (bytes - 1)) == 0;
}

// Read once at start-up. A size that cannot be honoured must not pass for
// another: a run meant for 16 KiB pages would silently test 4 KiB ones.
const bool gFromEnvironment = [] {
    const char* text = std::getenv("VQX_PAGE_SIZE");
    if (!text || !*text)
        return false;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 0);
    if (*end != '\0' || !acceptable(bytes)) {
        std::fprintf(stderr, "VQX_PAGE_SIZE=%s: not a power of two of at least the host's page size\n", text);
        std::abort();
    }
    gPageSize = bytes;
    return true;
}();

} // namespace

const uint64_t& IOVMPageSize = gPageSize;

namespace driverkit {

bool SetPageSize(uint64_t bytes)
{
    if (!acceptable(bytes))
        return false;
    gPageSize = bytes;
    return true;
}

} // namespace driverkit
