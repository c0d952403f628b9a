// Selectors 13 and 14 of both user clients.
#include "VQX_TestAccessSelectors.h"

#include "VQX_Driver.h"

IOReturn VQXSelectorTestWrite(VQX_Driver* driver, const IOUserClientMethodArguments* arguments)
{
    if (!arguments->scalarInput || arguments->scalarInputCount < 3) {
        return kIOReturnSuccess;
    }
    const uint64_t* in = arguments->scalarInput;
    // Inputs are narrowed: in[0] to 8 bits (0x1FF becomes 0xFF), and in[1] and in[2] to 32 bits.
    return driver->testWrite(static_cast<uint8_t>(in[0]), static_cast<uint32_t>(in[1]), static_cast<uint32_t>(in[2]));
}

IOReturn VQXSelectorTestRead(VQX_Driver* driver, IOUserClientMethodArguments* arguments)
{
    if (!arguments->scalarInput || arguments->scalarInputCount < 2 || !arguments->scalarOutput ||
        arguments->scalarOutputCount < 1) {
        return kIOReturnSuccess;
    }
    const uint64_t* in = arguments->scalarInput;
    uint64_t& out = arguments->scalarOutput[0];
    // The value starts as the output's low half, and the high 32 bits are kept. If testRead leaves
    // the value untouched, the output comes back unchanged.
    uint32_t value = static_cast<uint32_t>(out);
    const IOReturn ret = driver->testRead(static_cast<uint8_t>(in[0]), static_cast<uint32_t>(in[1]), &value);
    out = (out & 0xFFFFFFFF00000000ull) | value;
    return ret;
}
