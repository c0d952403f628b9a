/* What a failed call's status says about the unit, for the sample clients'
 * messages: a terminated service (unplugged, or its machine ended) answers
 * kIOReturnNoDevice when opened and kIOReturnNotAttached on its connections;
 * with no machine to ask, calls answer kIOReturnNotResponding. */
#ifndef VQX_CLIENTS_FAILURE_REASON_H
#define VQX_CLIENTS_FAILURE_REASON_H

#include <IOKit/IOKitLib.h>

static inline const char* failure_reason(kern_return_t kr)
{
    switch (kr) {
    case kIOReturnNoDevice:
    case kIOReturnNotAttached:
        return " (the unit has gone)";
    case kIOReturnNotResponding:
        return " (no machine)";
    default:
        return "";
    }
}

#endif
