// Gives a device the bus addresses of memory. Each preparation maps the range
// into the simulated IOMMU (sim::BusAddressTable) above 4 GiB, as one
// contiguous segment unless told to split it (<DriverKitStandIn/DMASegments.h>);
// CompleteDMA removes it, so the device then finds nothing there.
#pragma once

#include <cstdint>
#include <vector>

#include <DriverKit/IOMemoryDescriptor.h>

class IOService;

struct IODMACommandSpecification {
    uint64_t options;
    uint64_t maxAddressBits;
    uint64_t _resv[16];
};

class IODMACommand : public OSObject {
public:
    static kern_return_t Create(IOService* device, uint64_t options, const IODMACommandSpecification* specification,
                                IODMACommand** command);

    // [offset, offset + length) of `memory` (length 0: up to the end) as bus
    // segments. As on the platform, `segments` must have room for 32: as many
    // are filled as the memory needs, whatever *segmentsCount offered (0 is
    // refused), and *segmentsCount returns how many. *flags (may be null) returns the memory's direction.
    // The command keeps `memory` alive while prepared. Fails with
    // kIOReturnBusy while a preparation is outstanding.
    kern_return_t PrepareForDMA(uint64_t options, IOMemoryDescriptor* memory, uint64_t offset, uint64_t length,
                                uint64_t* flags, uint32_t* segmentsCount, IOAddressSegment* segments);
    // kIOReturnNotReady when nothing is prepared.
    kern_return_t CompleteDMA(uint64_t options);

protected:
    void free() override;

private:
    uint64_t mMaxAddressBits = 64;
    IOMemoryDescriptor* mPrepared = nullptr;
    std::vector<uint64_t> mBusAddresses; // one per segment
};
