// The base of the timer and interrupt dispatch sources. A source is created
// disabled.
#pragma once

#include <DriverKit/OSObject.h>

// Runs once a cancelled source is done (a block).
typedef void (^IODispatchSourceCancelHandler)(void);

class IODispatchSource : public OSObject {
public:
    virtual kern_return_t SetEnable(bool enable) = 0;
    // Disables the source for good; `handler` (may be empty) then runs on
    // the source's queue.
    virtual kern_return_t Cancel(IODispatchSourceCancelHandler handler) = 0;
};
