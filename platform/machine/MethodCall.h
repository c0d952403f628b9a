// An external-method call as a client process sends it, carried out on the
// user client the way the platform delivers it: structures of up to 4096
// bytes inline, larger ones through memory descriptors. The structure-output
// room is the method's structureOutputMaximumSize; an OSData answer longer
// than it fails the call with kIOReturnBadArgument and returns no bytes. A
// room over 4096 bytes is a descriptor the method writes into, and returns
// whole unless the method answers with an OSData instead.
#pragma once

#include <DriverKit/IOReturn.h>

#include <cstdint>
#include <vector>

class IOUserClient;

namespace driverkit {
class Runtime;
}

namespace machine {

struct MethodRequest {
    uint32_t selector = 0;
    std::vector<uint64_t> scalarInput;
    std::vector<uint8_t> structureInput;
    uint32_t scalarOutputRoom = 0;
    uint64_t structureOutputRoom = 0;
};

struct MethodResult {
    kern_return_t status = kIOReturnSuccess;
    std::vector<uint64_t> scalarOutput;
    std::vector<uint8_t> structureOutput;
};

// The request's sizes must already be within the protocol's limits.
MethodResult callMethod(driverkit::Runtime& runtime, IOUserClient* client, const MethodRequest& request);

} // namespace machine
