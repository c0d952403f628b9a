/* The platform's I/O Kit result codes, shared by the driver framework's and
 * the user-space I/O Kit's IOReturn.h. Include after IOReturn is defined. */
#ifndef VQX_PLATFORM_IORETURN_CODES_H
#define VQX_PLATFORM_IORETURN_CODES_H

/* Each error code ORs together the system field sys_iokit, the subsystem field and a code in the
   low bits, then casts the result to IOReturn. Because sub_iokit_common is 0, only the system
   field and the code remain, so kIOReturnNoMemory is 0xE0000000 | 0x2bd = 0xE00002BD. */
#define sys_iokit        0xE0000000u
#define sub_iokit_common 0
/* The code is ORed in without a mask, so it must fit in the low bits: a larger value would change
   the system or subsystem bits. The parentheses around ret keep an expression argument whole. */
#define iokit_common_err(ret) ((IOReturn)(sys_iokit | sub_iokit_common | (ret)))

/* Success is KERN_SUCCESS, which is 0, and it is the only code here without the sys_iokit bits. A
   test against zero therefore tells success apart from every error listed below. */
#define kIOReturnSuccess          KERN_SUCCESS
#define kIOReturnInvalid          iokit_common_err(0x001)
#define kIOReturnError            iokit_common_err(0x2bc)
#define kIOReturnNoMemory         iokit_common_err(0x2bd)
#define kIOReturnNoResources      iokit_common_err(0x2be)
#define kIOReturnIPCError         iokit_common_err(0x2bf)
#define kIOReturnNoDevice         iokit_common_err(0x2c0)
#define kIOReturnNotPrivileged    iokit_common_err(0x2c1)
#define kIOReturnBadArgument      iokit_common_err(0x2c2)
#define kIOReturnExclusiveAccess  iokit_common_err(0x2c5)
#define kIOReturnUnsupported      iokit_common_err(0x2c7)
#define kIOReturnVMError          iokit_common_err(0x2c8)
#define kIOReturnInternalError    iokit_common_err(0x2c9)
#define kIOReturnIOError          iokit_common_err(0x2ca)
#define kIOReturnNotOpen          iokit_common_err(0x2cd)
#define kIOReturnNotAligned       iokit_common_err(0x2d0)
#define kIOReturnStillOpen        iokit_common_err(0x2d2)
#define kIOReturnDMAError         iokit_common_err(0x2d4)
#define kIOReturnBusy             iokit_common_err(0x2d5)
#define kIOReturnTimeout          iokit_common_err(0x2d6)
#define kIOReturnOffline          iokit_common_err(0x2d7)
#define kIOReturnNotReady         iokit_common_err(0x2d8)
#define kIOReturnNotAttached      iokit_common_err(0x2d9)
#define kIOReturnNoChannels       iokit_common_err(0x2da)
#define kIOReturnNoSpace          iokit_common_err(0x2db)
#define kIOReturnNoInterrupt      iokit_common_err(0x2df)
#define kIOReturnMessageTooLarge  iokit_common_err(0x2e1)
#define kIOReturnNotPermitted     iokit_common_err(0x2e2)
#define kIOReturnNoPower          iokit_common_err(0x2e3)
#define kIOReturnUnderrun         iokit_common_err(0x2e7)
#define kIOReturnOverrun          iokit_common_err(0x2e8)
#define kIOReturnDeviceError      iokit_common_err(0x2e9)
#define kIOReturnAborted          iokit_common_err(0x2eb)
#define kIOReturnNotResponding    iokit_common_err(0x2ed)
#define kIOReturnNotFound         iokit_common_err(0x2f0)

#endif
