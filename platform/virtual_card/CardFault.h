// Faults the card's DMA logic detects, as records for tests to inspect.
#pragma once

#include <cstdint>
#include <string>

#include "CardRegisters.h"

namespace vcard {

enum class FaultKind {
    H2CDescriptorUnreadable, // descriptor table not mapped at the descriptor
    H2CDescriptorInvalid,    // bad magic or length
    H2CSourceUnmapped,
    C2HDescriptorUnreadable,
    C2HDescriptorInvalid,
    C2HDestinationUnmapped,
    BusMasterDisabled,       // DMA needed while the command register forbids it
    UpdateDescriptorUnreadable,
    UpdateDescriptorInvalid,
    UpdateSourceUnmapped,
};

struct CardFault {
    FaultKind kind;
    uint64_t ticks;      // sim::Time when detected
    uint64_t busAddress; // the address that failed (descriptor or data)
    uint32_t index;      // descriptor index of a streaming transfer, else 0
    std::string what;
};

// The error-status bits a streaming fault sets; update-path faults are
// reported in the XDMA channel status instead.
constexpr uint32_t errorBitsFor(FaultKind kind)
{
    switch (kind) {
    case FaultKind::H2CDescriptorInvalid: return reg::kErrorH2CDescriptor;
    case FaultKind::C2HDescriptorInvalid: return reg::kErrorC2HDescriptor;
    case FaultKind::H2CDescriptorUnreadable:
    case FaultKind::H2CSourceUnmapped:
    case FaultKind::C2HDescriptorUnreadable:
    case FaultKind::C2HDestinationUnmapped: return reg::kErrorDmaAddress;
    case FaultKind::BusMasterDisabled: return reg::kErrorBusMaster;
    default: return 0;
    }
}

} // namespace vcard
