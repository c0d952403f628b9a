// An external-method call as a client process sends it, carried out on the
// user client the way the platform delivers it: structures of up to 4096
// bytes inline, larger ones through memory descriptors. The structure-output
// room is the method's structureOutputMaximumSize; an OSData answer longer
// than it fails the call with kIOReturnBadArgument and returns no bytes. A
// room over 4096 bytes is a descriptor the method writes into, and returns
// whole unless the method answers with an OSData instead.
#pragma once

#include "Messages.h"

#include <DriverKit/IOReturn.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

class IOUserClient;

namespace driverkit {
class Runtime;
}

namespace machine {

struct MethodRequest {
    uint32_t selector = 0;
    std::array<uint64_t, proto::kMaxScalars> scalarInput {};
    uint32_t scalarInputCount = 0;
    std::span<const uint8_t> structureInput; // where it lies in the request
    uint32_t scalarOutputRoom = 0;
    uint64_t structureOutputRoom = 0;
};

struct MethodResult {
    kern_return_t status = kIOReturnSuccess;
    std::array<uint64_t, proto::kMaxScalars> scalarOutput {};
    uint32_t scalarOutputCount = 0;
    std::vector<uint8_t> structureOutput;
};

// The request's sizes must already be within the protocol's limits.
MethodResult callMethod(driverkit::Runtime& runtime, IOUserClient* client, const MethodRequest& request);

} // namespace machine
