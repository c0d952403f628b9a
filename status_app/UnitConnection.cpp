#include "UnitConnection.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Copies a C text into a record's text field: at most 199 bytes, always
// NUL-terminated.
void copyCut(const char* text, char (&out)[200])
{
    const size_t n = ::strnlen(text, sizeof out - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The string's Mac OS Roman bytes into `out`; unchanged when it cannot be
// converted.
void copyMacRoman(CFStringRef string, char (&out)[200])
{
    if (const char* bytes = CFStringGetCStringPtr(string, kCFStringEncodingMacRoman)) {
        copyCut(bytes, out);
        return;
    }
    // One byte per character in Mac OS Roman.
    const CFIndex room = CFStringGetLength(string) + 1;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(room)]);
    if (buffer && CFStringGetCString(string, buffer.get(), room, kCFStringEncodingMacRoman))
        copyCut(buffer.get(), out);
}

} // namespace

namespace unitconnection {

void formatFirmwareText(uint32_t firmwareWord, char (&text)[200])
{
    std::snprintf(text, sizeof text, "FW version: %d.%d.%d (build: %d)", static_cast<int>((firmwareWord >> 24) & 0xFF),
                  static_cast<int>((firmwareWord >> 16) & 0xFF), static_cast<int>((firmwareWord >> 8) & 0xFF),
                  static_cast<int>(firmwareWord & 0xFF));
}

bool readUnitProperties(CFDictionaryRef properties, char (&deviceUID)[200], int32_t& maxChannels)
{
    CFTypeRef uid = CFDictionaryGetValue(properties, CFSTR(kVQXPropertyDeviceUID));
    if (!uid || CFGetTypeID(uid) != CFStringGetTypeID())
        return false;
    copyMacRoman(static_cast<CFStringRef>(uid), deviceUID);

    CFTypeRef max = CFDictionaryGetValue(properties, CFSTR(kVQXPropertyMaxChannels));
    if (max && CFGetTypeID(max) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(max), kCFNumberSInt32Type, &maxChannels);
    return true;
}

} // namespace unitconnection

UnitConnection::PropertiesReader UnitConnection::readProperties = IORegistryEntryCreateCFProperties;

UnitConnection::UnitConnection(const UnitConnection& other)
{
    takeValuesOf(other);
}

UnitConnection& UnitConnection::operator=(const UnitConnection& other)
{
    if (this != &other) {
        close();
        takeValuesOf(other);
    }
    return *this;
}

UnitConnection::UnitConnection(UnitConnection&& other) noexcept
{
    takeValuesOf(other);
    takeHandlesOf(other);
}

UnitConnection& UnitConnection::operator=(UnitConnection&& other) noexcept
{
    if (this != &other) {
        close();
        takeValuesOf(other);
        takeHandlesOf(other);
    }
    return *this;
}

UnitConnection::~UnitConnection()
{
    close();
}

void UnitConnection::takeValuesOf(const UnitConnection& other)
{
    std::memcpy(deviceUID, other.deviceUID, sizeof deviceUID);
    std::memcpy(fwText, other.fwText, sizeof fwText);
    std::memcpy(rateText, other.rateText, sizeof rateText);
    firmwareWord = other.firmwareWord;
    rateKHz = other.rateKHz;
    maxChannels = other.maxChannels;
    controlBlockSize = other.controlBlockSize;
    clientRecordSize = other.clientRecordSize;
}

void UnitConnection::takeHandlesOf(UnitConnection& other)
{
    service = other.service;
    connection = other.connection;
    isOpen = other.isOpen;
    controlBlockAddress = other.controlBlockAddress;
    clientRecordAddress = other.clientRecordAddress;
    other.service = 0;
    other.connection = 0;
    other.isOpen = false;
    other.controlBlockAddress = 0;
    other.clientRecordAddress = 0;
}

void UnitConnection::open(io_service_t newService)
{
    // The record's own reference, kept exactly as long as the record is open
    // (also when "device UID" is missing: `service` must stay a name we hold,
    // since removal finds the record by it), so close() releases it once.
    const bool retained = IOObjectRetain(newService) == kIOReturnSuccess;

    io_connect_t opened = 0;
    if (IOServiceOpen(newService, mach_task_self(), kUserClientType_Audio, &opened) == kIOReturnSuccess) {
        service = newService;
        connection = opened;
        isOpen = true;
    } else if (retained) {
        // A record that is not open keeps no service.
        IOObjectRelease(newService);
    }

    // Without properties (no service, or it has just gone) nothing is read
    // and nothing mapped, as when "device UID" is missing.
    CFMutableDictionaryRef properties = nullptr;
    if (readProperties(newService, &properties, kCFAllocatorDefault, 0) == kIOReturnSuccess
        && properties) {
        if (unitconnection::readUnitProperties(properties, deviceUID, maxChannels)) {
            // The ClientRecord only with the ControlBlock. Without a connection both fail.
            if (IOConnectMapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), &controlBlockAddress,
                                     &controlBlockSize, kIOMapAnywhere)
                == kIOReturnSuccess) {
                if (IOConnectMapMemory64(connection, kMemoryType_ClientRecord, mach_task_self(), &clientRecordAddress,
                                         &clientRecordSize, kIOMapAnywhere)
                    != kIOReturnSuccess)
                    clientRecordAddress = 0;
            } else {
                controlBlockAddress = 0;
            }
        }
        CFRelease(properties);
    }

    if (!isOpen)
        return;
    const uint64_t input[2] = { 0, 0 }; // BAR 0, offset 0: the firmware version word
    uint64_t output[1] = { 0 };
    uint32_t outputCount = 1;
    if (IOConnectCallScalarMethod(connection, method_TestRead, input, 2, output, &outputCount) == kIOReturnSuccess) {
        firmwareWord = static_cast<uint32_t>(output[0]);
        unitconnection::formatFirmwareText(firmwareWord, fwText);
    } else {
        copyCut("FW version: <no device>", fwText);
    }
}

void UnitConnection::close()
{
    if (!isOpen)
        return;
    isOpen = false;
    // Both whether mapped or not; failures change nothing for us.
    IOConnectUnmapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), controlBlockAddress);
    controlBlockAddress = 0;
    IOConnectUnmapMemory64(connection, kMemoryType_ClientRecord, mach_task_self(), clientRecordAddress);
    clientRecordAddress = 0;
    IOServiceClose(connection);
    IOObjectRelease(service);
    service = 0;
    connection = 0;
}

void UnitConnection::resetTiming()
{
    const bool wasOpen = isOpen;
    if (!wasOpen)
        open(service);
    if (connection != 0) {
        const uint64_t input[3] = { 0, kTestWriteForcedResetOffset, 1 }; // BAR 0, forced-reset request
        IOConnectCallScalarMethod(connection, method_TestWrite, input, 3, nullptr, nullptr);
    }
    if (!wasOpen)
        close();
}

const ControlBlock* UnitConnection::controlBlock() const
{
    if (!isOpen || controlBlockAddress == 0 || controlBlockSize < sizeof(ControlBlock))
        return nullptr;
    return reinterpret_cast<const ControlBlock*>(static_cast<uintptr_t>(controlBlockAddress));
}

const ClientRecord* UnitConnection::clientRecord() const
{
    if (!isOpen || clientRecordAddress == 0 || clientRecordSize < sizeof(ClientRecord))
        return nullptr;
    return reinterpret_cast<const ClientRecord*>(static_cast<uintptr_t>(clientRecordAddress));
}
