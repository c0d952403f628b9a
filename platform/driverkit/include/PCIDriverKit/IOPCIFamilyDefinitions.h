// PCI configuration space offsets and command register bits.
#pragma once

// Byte offsets into a function's configuration space, for the offset argument of IOPCIDevice's
// ConfigurationRead and ConfigurationWrite calls.
#define kIOPCIConfigurationOffsetVendorID 0x00
#define kIOPCIConfigurationOffsetDeviceID 0x02
#define kIOPCIConfigurationOffsetCommand 0x04
#define kIOPCIConfigurationOffsetStatus 0x06
#define kIOPCIConfigurationOffsetRevisionID 0x08
#define kIOPCIConfigurationOffsetBaseAddress0 0x10
#define kIOPCIConfigurationOffsetSubSystemVendorID 0x2C
#define kIOPCIConfigurationOffsetSubSystemID 0x2E

// Bits of the 16-bit command register at kIOPCIConfigurationOffsetCommand: memory space lets the
// function decode its memory BARs, bus master lets it start DMA.
#define kIOPCICommandIOSpace 0x0001
#define kIOPCICommandMemorySpace 0x0002
#define kIOPCICommandBusMaster 0x0004
#define kIOPCICommandInterruptDisable 0x0400
