/* I/O Kit result codes. */
#ifndef IOKIT_IORETURN_H
#define IOKIT_IORETURN_H

#include <mach/kern_return.h>

typedef kern_return_t IOReturn;

#include <IOReturnCodes.h>

#endif
