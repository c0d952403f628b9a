// The status application's record of one VQX unit: the unit's driver service,
// our audio user-client connection to it, its identifying texts and firmware
// version, and the two shared records the driver maps for us (read only).
//
// Records live by value in the status panel's list. Ownership: while open, a
// record owns its connection, exactly one reference to its service and both
// mappings; close() (and the destructor) gives all of them up.
//
// Copy and move: a move hands the connection over and leaves the source a
// record that owns nothing (not open, handles and mappings 0). A copy takes
// the values and texts but never the handles or mappings: the copy of a new
// record is a new record, the copy of an open record is a record that is not
// open. So no two records ever close the same connection.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include "VQXUserClientInterface.h"

#include <cstdint>

struct UnitConnection {
    io_service_t service = 0;
    io_connect_t connection = 0;
    bool isOpen = false;
    char deviceUID[200] = {};
    char fwText[200] = {};
    char rateText[200] = {};
    uint32_t firmwareWord = 0;
    double rateKHz = 0.0;
    int32_t maxChannels = 16;
    mach_vm_address_t controlBlockAddress = 0;
    mach_vm_size_t controlBlockSize = 0;
    mach_vm_address_t clientRecordAddress = 0;
    mach_vm_size_t clientRecordSize = 0;

    UnitConnection() = default;
    UnitConnection(const UnitConnection& other);
    UnitConnection& operator=(const UnitConnection& other);
    UnitConnection(UnitConnection&& other) noexcept;
    UnitConnection& operator=(UnitConnection&& other) noexcept;
    ~UnitConnection();

    // Opens an audio connection to `service` and fills the record. For a
    // record that is not open (a new one, or from resetTiming).
    void open(io_service_t service);
    // Unmaps, closes the connection and gives up the service; nothing when
    // not open.
    void close();
    // Asks the unit's driver for one streaming reset.
    void resetTiming();

    // The mapped records, or nullptr unless open and mapped at least as long
    // as the record. The driver writes them at any time; read each field once.
    const ControlBlock* controlBlock() const;
    const ClientRecord* clientRecord() const;

    // How open() reads a service's registry properties
    // (IORegistryEntryCreateCFProperties); tests put a unit's registry
    // entry as they need it in its place.
    using PropertiesReader = kern_return_t (*)(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                               CFAllocatorRef allocator, IOOptionBits options);
    static PropertiesReader readProperties;

private:
    void takeValuesOf(const UnitConnection& other);
    void takeHandlesOf(UnitConnection& other);
};

// The parts of open() that work on values alone.
namespace unitconnection {

// "FW version: major.minor.patch (build: n)" from the bytes of the firmware
// version word, high to low.
void formatFirmwareText(uint32_t firmwareWord, char (&text)[200]);

// Takes "device UID" (cut to 199 bytes) and, only when it is there,
// "max channels" from a unit's registry properties. A value of the wrong
// type counts as absent; an absent value leaves its field as it was. False
// when "device UID" is absent.
bool readUnitProperties(CFDictionaryRef properties, char (&deviceUID)[200], int32_t& maxChannels);

} // namespace unitconnection
