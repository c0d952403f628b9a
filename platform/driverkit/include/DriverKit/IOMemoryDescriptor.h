// Memory that can be mapped and prepared for DMA.
#pragma once

#include <cstdint>

#include <DriverKit/OSObject.h>

class IOMemoryMap;

struct IOAddressSegment {
    uint64_t address;
    uint64_t length;
};

enum {
    kIOMemoryDirectionNone = 0x00000000,
    kIOMemoryDirectionIn = 0x00000001,
    kIOMemoryDirectionOut = 0x00000002,
    kIOMemoryDirectionOutIn = 0x00000003,
    kIOMemoryDirectionInOut = kIOMemoryDirectionOutIn,
};

enum {
    kIOMemoryMapFixedAddress = 0x00000001,
    kIOMemoryMapReadOnly = 0x00000002,
};

class IOMemoryDescriptor : public OSObject {
public:
    kern_return_t GetLength(uint64_t* length);
    // Maps [offset, offset + length) of the memory into this process; length 0
    // means up to the end. A fixed address is not supported.
    kern_return_t CreateMapping(uint64_t options, uint64_t address, uint64_t offset, uint64_t length,
                                uint64_t alignment, IOMemoryMap** map);

    // Stand-in: where the bytes live in this process and how many there are
    // now; the memory's shared-memory file (-1 when it has none).
    struct Backing {
        uint8_t* address;
        uint64_t length;
        int fd;
        uint64_t fdOffset;
        uint64_t direction;
    };
    virtual Backing GetBacking() const = 0;
};
