// Gives a device the bus address of memory. Each preparation maps the range
// into the simulated IOMMU (sim::BusAddressTable) as one contiguous segment
// above 4 GiB; CompleteDMA removes it, so the device then finds nothing there.
#pragma once

#include <cstdint>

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

    // One segment: [offset, offset + length) of `memory` (length 0: up to the
    // end) at one bus address. *segmentsCount gives the room in `segments`
    // (at least 1) and returns 1; *flags (may be null) returns the memory's
    // direction. The command keeps `memory` alive while prepared. Fails with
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
    uint64_t mBusAddress = 0;
};
