/* I/O Kit result codes. */
#ifndef IOKIT_IORETURN_H
#define IOKIT_IORETURN_H

#include <mach/kern_return.h>

typedef kern_return_t IOReturn;

#define sys_iokit        0xE0000000
#define sub_iokit_common 0
#define iokit_common_err(ret) ((IOReturn)(sys_iokit | sub_iokit_common | (ret)))

#define kIOReturnSuccess         KERN_SUCCESS
#define kIOReturnError           iokit_common_err(0x2bc)
#define kIOReturnNoMemory        iokit_common_err(0x2bd)
#define kIOReturnNoResources     iokit_common_err(0x2be)
#define kIOReturnIPCError        iokit_common_err(0x2bf)
#define kIOReturnNoDevice        iokit_common_err(0x2c0)
#define kIOReturnNotPrivileged   iokit_common_err(0x2c1)
#define kIOReturnBadArgument     iokit_common_err(0x2c2)
#define kIOReturnExclusiveAccess iokit_common_err(0x2c5)
#define kIOReturnUnsupported     iokit_common_err(0x2c7)
#define kIOReturnVMError         iokit_common_err(0x2c8)
#define kIOReturnInternalError   iokit_common_err(0x2c9)
#define kIOReturnIOError         iokit_common_err(0x2ca)
#define kIOReturnNotOpen         iokit_common_err(0x2cd)
#define kIOReturnBusy            iokit_common_err(0x2d5)
#define kIOReturnTimeout         iokit_common_err(0x2d6)
#define kIOReturnNotReady        iokit_common_err(0x2d8)
#define kIOReturnNotAttached     iokit_common_err(0x2d9)
#define kIOReturnNoChannels      iokit_common_err(0x2da)
#define kIOReturnNoSpace         iokit_common_err(0x2db)
#define kIOReturnMessageTooLarge iokit_common_err(0x2e1)
#define kIOReturnNotPermitted    iokit_common_err(0x2e2)
#define kIOReturnOverrun         iokit_common_err(0x2e8)
#define kIOReturnAborted         iokit_common_err(0x2eb)
#define kIOReturnNotResponding   iokit_common_err(0x2ed)
#define kIOReturnNotFound        iokit_common_err(0x2f0)
#define kIOReturnInvalid         iokit_common_err(0x1)

#endif
