/* I/O Kit object handles and option types (user space). */
#ifndef IOKIT_IOTYPES_H
#define IOKIT_IOTYPES_H

#include <CoreFoundation/CFBase.h>
#include <IOKit/IOReturn.h>
#include <mach/mach_types.h>

/* Every I/O Kit object a process holds is named by a small positive 32-bit
 * number that stays the same while the process holds a reference. */
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_enumerator_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;

#define IO_OBJECT_NULL ((io_object_t)0)

typedef char io_name_t[128];
typedef char io_string_t[512];

typedef UInt32 IOOptionBits;
typedef UInt32 IOItemCount;
typedef size_t IOByteCount;

/* Mapping options of IOConnectMapMemory64. */
enum {
    kIOMapAnywhere = 0x00000001,
    kIOMapDefaultCache = 0x00000000,
    kIOMapReadOnly = 0x00001000
};

#endif
