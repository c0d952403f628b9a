/* Mach result codes (user-space stand-in). */
#ifndef MACH_KERN_RETURN_H
#define MACH_KERN_RETURN_H

/* Plain int, so any code is a number: zero is success and every other value a failure. */
typedef int kern_return_t;

#define KERN_SUCCESS          0
#define KERN_INVALID_ADDRESS  1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE         3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE          5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_INVALID_NAME     15
#define KERN_INVALID_RIGHT    17

#endif
