// What the platform stand-in sees of a PCI function on the simulated bus:
// configuration space, 32-bit BAR accesses and message-signalled interrupts.
// The virtual card implements it; IOPCIDevice forwards to it.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class PciFunction {
public:
    virtual ~PciFunction() = default;

    // Configuration space; width is 1, 2 or 4 bytes.
    virtual uint32_t configRead(uint64_t offset, unsigned width) = 0;
    virtual void configWrite(uint64_t offset, unsigned width, uint32_t value) = 0;

    // 32-bit BAR accesses. A function answers an access it cannot serve
    // (no such BAR, outside it, memory space disabled, removed) with all ones.
    virtual uint32_t memRead32(uint8_t bar, uint64_t offset) = 0;
    virtual void memWrite32(uint8_t bar, uint64_t offset, uint32_t value) = 0;

    // Interrupt vector `index`: false when there is none; `type` carries
    // bit 16 (0x10000) for a message-signalled interrupt.
    virtual bool interruptType(uint32_t index, uint64_t* type) = 0;

    // The platform installs the sink that receives raised interrupts (vector index).
    using InterruptSink = std::function<void(uint32_t index)>;
    virtual void setInterruptSink(InterruptSink sink) = 0;
};

} // namespace sim
