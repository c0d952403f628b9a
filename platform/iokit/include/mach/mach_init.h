/* The calling task's own port (user-space stand-in). */
#ifndef MACH_MACH_INIT_H
#define MACH_MACH_INIT_H

#include <mach/mach_types.h>

#ifdef __cplusplus
extern "C" {
#endif

mach_port_t mach_task_self(void);

#ifdef __cplusplus
}
#endif

#endif
