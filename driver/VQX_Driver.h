// VQX_Driver: the driver extension's service, one per card.
// Declared in the form the interface generator emits for a DriverKit class:
// _Impl methods reached through Dispatch, action factories, zero-filled ivars.
#pragma once

#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/OSAction.h>
#include <PCIDriverKit/IOPCIDevice.h>
#include <functional>

#include "VQX_DriverIVars.h"

class VQX_MondoEngine;

// Message ids of the class's own action targets.
constexpr uint64_t VQX_Driver_Class_ID = 0x5651'5844'0000'0000ull;
constexpr uint64_t VQX_Driver_InterruptOccurred_ID = VQX_Driver_Class_ID | 1;
constexpr uint64_t VQX_Driver_QueryTimerOccurred_ID = VQX_Driver_Class_ID | 2;
constexpr uint64_t VQX_Driver_UpdateWatchdogOccurred_ID = VQX_Driver_Class_ID | 3;

class VQX_Driver : public IOService {
    using super = IOService;

public:
    bool init() override;
    void free() override;
    kern_return_t Dispatch(const IORPC rpc) override;
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    kern_return_t CreateActionInterruptOccurred(size_t referenceSize, OSAction** action);
    kern_return_t CreateActionQueryTimerOccurred(size_t referenceSize, OSAction** action);
    kern_return_t CreateActionUpdateWatchdogOccurred(size_t referenceSize, OSAction** action);

    kern_return_t Start_Impl(IOService* provider);
    kern_return_t Stop_Impl(IOService* provider);
    kern_return_t SetPowerState_Impl(uint32_t powerFlags);
    kern_return_t NewUserClient_Impl(uint32_t type, IOUserClient** userClient);
    void InterruptOccurred_Impl(OSAction* action, uint64_t count, uint64_t time);
    void QueryTimerOccurred_Impl(OSAction* action, uint64_t time);
    void UpdateWatchdogOccurred_Impl(OSAction* action, uint64_t time);

    // Accessors for the engine group and the user clients.
    VQX_Driver_IVars* GetIVars() const { return ivars; }
    uint16_t GetModifiedDeviceID() const;
    VQX_MondoEngine* getBigEngine() const;

    // Public methods: each runs its worker on "Default" and waits for it.
    IOReturn setSampleRate(uint64_t rate);
    IOReturn requestNumChannels(OSObject* client, uint16_t count, uint16_t first);
    IOReturn releaseChannels(OSObject* client);
    IOReturn retainStreaming(OSObject* client);
    IOReturn releaseStreaming(OSObject* client);
    IOReturn clientSelectCircuit(OSObject* client, uint32_t circuit);
    IOReturn testWrite(uint8_t bar, uint32_t offset, uint32_t value);
    IOReturn testRead(uint8_t bar, uint32_t offset, uint32_t* value);
    // Calibration words (`length` bytes, whole words used) into the card's
    // store, filled up to 64 words, then committed.
    IOReturn storeCalibration(const uint8_t* bytes, uint64_t length);
    IOReturn queryUpdateIsReady(OSObject* client, uint32_t* ready);
    IOReturn eraseNVM(OSObject* client);
    IOReturn StartNVMUpdate(OSObject* client);
    IOReturn transferUpdateSection(OSObject* client);
    // kIOReturnBusy while the card still reads a section, of `client` or another.
    IOReturn updateSectionInFlight(OSObject* client);
    IOReturn attachUserClient(OSObject* client);
    IOReturn detachUserClient(OSObject* client);
    IOReturn attachUpdateUserClient(OSObject* client);
    IOReturn detachUpdateUserClient(OSObject* client);
    IOReturn getSharedMemory(OSObject* client, uint64_t memoryType, uint64_t* options, IOMemoryDescriptor** memory);

    // Guarded register access: skipped once the device is gone; an all-ones read marks it gone.
    void PCIeDeviceMemWrite32(uint8_t bar, uint64_t offset, uint32_t value);
    void PCIeDeviceMemRead32(uint8_t bar, uint64_t offset, uint32_t* value);

    // Workers and internal operations; all run on "Default".
    IOReturn VQX_PM_start(IOService* provider);
    IOReturn VQX_PM_stop(IOService* provider);
    IOReturn InitializeTimer();
    bool EnableInterrupts();
    IOReturn StartTimers();
    IOReturn TestForCatastrophicErrors();
    void initFrameControl();
    IOReturn loadCalibrationValues();
    void SetupAudioControl(uint64_t rate);

    IOReturn _setSampleRate(uint64_t rate);
    IOReturn _requestNumChannels(OSObject* client, uint16_t count, uint16_t first);
    IOReturn _releaseChannels(OSObject* client);
    IOReturn _retainStreaming(OSObject* client);
    IOReturn _releaseStreaming(OSObject* client);
    IOReturn _clientSelectCircuit(OSObject* client, uint32_t circuit);
    IOReturn _eraseNVM(OSObject* client);
    IOReturn _StartNVMUpdate(OSObject* client);
    IOReturn _attachUserClient(OSObject* client);
    IOReturn _detachUserClient(OSObject* client);
    IOReturn _attachUpdateUserClient(OSObject* client);
    IOReturn _detachUpdateUserClient(OSObject* client);
    IOReturn _startHardware();
    IOReturn _stopHardware();
    IOReturn _resetHardware();
    // The stop sequence whatever the streaming references: power-down and stop
    // must leave the card quiet before its descriptor tables are freed.
    IOReturn _forceStopHardware();

private:
    // The driver-queue dispatch rule: kIOReturnNoResources when the device is
    // gone or there is no queue, else the worker's result, run on "Default"
    // (inline when already there).
    IOReturn runOnDefaultQueue(const std::function<IOReturn()>& worker);
    // The same for a worker that is already on "Default" and needs another.
    IOReturn runNested(const std::function<IOReturn()>& worker);
    void publishProperty(const char* key, OSObject* value);
    void updateTransferDone();
    void releaseTransferringClient();
    // Whether `sender`'s section is still on the update channel, asked of the
    // channel (an ended transfer is acknowledged).
    bool updateTransferRunning(VQX_Update_UserClient* sender);
    // Gives up the section on the update channel and lets its sender go.
    void abandonUpdateTransfer();
    // The one-shot limit on a section's transfer, armed when one starts.
    void armUpdateWatchdog();
    void releaseUpdateWatchdog();
    // "channels available" and the ControlBlock's freeChannels from mChannelsAvailable.
    void publishChannelsAvailable();
    // Sets hardwareRestarted in every attached audio client's record and, when
    // `countReset`, raises its resetCount.
    void markClientsRestarted(bool countReset);

    VQX_Driver_IVars* ivars = nullptr;
};
