/* Mach port names and virtual-memory types (user-space stand-in). */
#ifndef MACH_MACH_TYPES_H
#define MACH_MACH_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef unsigned int natural_t;
typedef int integer_t;
typedef natural_t mach_port_name_t;
/* Port names are unsigned 32-bit numbers; io_object_t handles use this same type. */
typedef mach_port_name_t mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;
typedef int boolean_t;

/* The mach_vm types are always 64-bit, whatever the process's pointer width, while the vm_ types
   follow uintptr_t. */
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

/* Zero, the same value as IO_OBJECT_NULL. */
#define MACH_PORT_NULL ((mach_port_t)0)

#endif
