/* Lets another event loop carry a CoreFoundation run loop's sources, so that
 * I/O Kit notifications and system-extension callbacks run on that event
 * loop's thread without CFRunLoopRun.
 *
 * The host watches the descriptor for readability and, whenever it is
 * readable, calls VQXRunLoopPerformPending on the thread that owns the run
 * loop (for CFRunLoopGetMain, the main thread). Not part of the real
 * platform's interface. */
#ifndef VQXMACHINE_RUNLOOPHOST_H
#define VQXMACHINE_RUNLOOPHOST_H

#include <CoreFoundation/CFRunLoop.h>

CF_EXTERN_C_BEGIN

/* A descriptor that becomes readable when a source of the run loop has been
 * signalled. Owned by the run loop; do not close it. */
int VQXRunLoopGetWakeDescriptor(CFRunLoopRef rl);

/* Runs every signalled source of the run loop in the default mode on the
 * calling thread and clears the descriptor; true when anything ran. */
Boolean VQXRunLoopPerformPending(CFRunLoopRef rl);

CF_EXTERN_C_END

#endif
