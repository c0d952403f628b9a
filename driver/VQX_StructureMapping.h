// A client's structure argument passed as a memory descriptor, mapped into
// the driver for the length of one call and unmapped on every path.
#pragma once

#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOMemoryMap.h>
#include <cstdint>

class VQXStructureMapping {
public:
    explicit VQXStructureMapping(IOMemoryDescriptor* descriptor)
    {
        if (!descriptor) {
            mResult = kIOReturnBadArgument;
            return;
        }
        mResult = descriptor->CreateMapping(0, 0, 0, 0, 0, &mMap);
        if (mResult == kIOReturnSuccess && !mMap) {
            mResult = kIOReturnNoMemory;
        }
    }
    ~VQXStructureMapping() { OSSafeReleaseNULL(mMap); }
    VQXStructureMapping(const VQXStructureMapping&) = delete;
    VQXStructureMapping& operator=(const VQXStructureMapping&) = delete;

    IOReturn result() const { return mResult; }
    uint8_t* bytes() const { return mMap ? reinterpret_cast<uint8_t*>(mMap->GetAddress()) : nullptr; }
    uint64_t length() const { return mMap ? mMap->GetLength() : 0; }

private:
    IOMemoryMap* mMap = nullptr;
    IOReturn mResult = kIOReturnSuccess;
};
