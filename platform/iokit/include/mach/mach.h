/* Mach umbrella header (user-space stand-in): the parts I/O Kit clients use. */
#ifndef MACH_MACH_H
#define MACH_MACH_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/mach_init.h>

#endif
