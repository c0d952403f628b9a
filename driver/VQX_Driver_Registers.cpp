// Guarded register access: once the card has answered a read with all ones it
// is treated as gone for good and the service no longer touches it.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

void VQX_Driver::PCIeDeviceMemWrite32(uint8_t bar, uint64_t offset, uint32_t value)
{
    if (!ivars || !ivars->mPCIDevice || ivars->mDeviceGone) {
        return;
    }
    ivars->mPCIDevice->MemoryWrite32(bar, offset, value);
}

void VQX_Driver::PCIeDeviceMemRead32(uint8_t bar, uint64_t offset, uint32_t* value)
{
    if (!value || !ivars || !ivars->mPCIDevice || ivars->mDeviceGone) {
        return;
    }
    ivars->mPCIDevice->MemoryRead32(bar, offset, value);
    if (*value == 0xFFFFFFFF) {
        ivars->mDeviceGone = 1;
    }
}
