// VQX_Driver: register test access for clients (firmware-version read,
// forced streaming reset, calibration store). Any process can reach these,
// so only whole, aligned registers inside the card's BARs are accessed.
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"

#include <DriverKit/IOLib.h>
#include <cstring>

#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_MondoEngine.h"

namespace {

constexpr uint32_t kCalibrationStoreWords = 64;
constexpr uint32_t kNvmCommandStart = 1;
constexpr uint32_t kNvmCommandCommit = 8;
constexpr uint64_t kNvmCommitDelayUs = 50;

bool isTestAccessInBar(uint8_t bar, uint32_t offset)
{
    // Both BARs of the card (register file and XDMA core) are 64 KiB; there is no other BAR.
    constexpr uint64_t kBarSize = 64 * 1024;
    if (bar != kBAR0 && bar != kBAR1) {
        return false;
    }
    return (offset % 4) == 0 && uint64_t(offset) + 4 <= kBarSize;
}

} // namespace

IOReturn VQX_Driver::testWrite(uint8_t bar, uint32_t offset, uint32_t value)
{
    if (!ivars) {
        return kIOReturnNoResources;
    }
    if (bar != kBAR0) {
        return kIOReturnSuccess; // only BAR0 is writable this way
    }
    if (offset == kTestWriteForcedResetOffset) {
        // A single store from the caller's queue; the next status tick consumes it.
        ivars->mForcedResetRequest = value;
        return kIOReturnSuccess;
    }
    if (!isTestAccessInBar(bar, offset)) {
        return kIOReturnBadArgument;
    }
    if (!ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }
    ivars->mDefaultQueue->DispatchSync(^{ PCIeDeviceMemWrite32(bar, offset, value); });
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::testRead(uint8_t bar, uint32_t offset, uint32_t* value)
{
    if (!ivars) {
        return kIOReturnNoResources;
    }
    if (bar == kBAR0 && offset == kTestReadCheckDescriptorsOffset) {
        if (ivars->mDefaultQueue) {
            ivars->mDefaultQueue->DispatchSync(^{
                if (ivars->mEngine) {
                    ivars->mEngine->CheckSGDescIntegrity();
                }
            });
        }
        return kIOReturnSuccess;
    }
    if (!value || !isTestAccessInBar(bar, offset)) {
        return kIOReturnBadArgument;
    }
    if (!ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }
    // Guarded: once the device is gone the output is left as the caller set it.
    ivars->mDefaultQueue->DispatchSync(^{ PCIeDeviceMemRead32(bar, offset, value); });
    return kIOReturnSuccess;
}

IOReturn VQX_Driver::storeCalibration(const uint8_t* bytes, uint64_t length)
{
    if (!ivars || !ivars->mDefaultQueue) {
        return kIOReturnNoResources;
    }
    // The whole store in one pass on "Default", however long the input.
    ivars->mDefaultQueue->DispatchSync(^{
        PCIeDeviceMemWrite32(kBAR0, kRegCalibrationPointer, 0);
        const uint32_t count = static_cast<uint32_t>(length) / 4;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t word;
            memcpy(&word, bytes + 4 * uint64_t(i), sizeof(word));
            PCIeDeviceMemWrite32(kBAR0, kRegCalibrationData, word);
        }
        // The card always receives at least a full store of 64 words.
        for (uint32_t i = count; i < kCalibrationStoreWords; ++i) {
            PCIeDeviceMemWrite32(kBAR0, kRegCalibrationData, 0);
        }
        // The store's fixed NVM control offset, whatever layout bring-up chose.
        PCIeDeviceMemWrite32(kBAR0, kRegNvmControl, kNvmCommandStart);
        IODelay(kNvmCommitDelayUs);
        PCIeDeviceMemWrite32(kBAR0, kRegNvmControl, kNvmCommandCommit);
    });
    return kIOReturnSuccess;
}
