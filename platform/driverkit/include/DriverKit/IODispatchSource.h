// The base of the timer and interrupt dispatch sources. A source is created
// disabled.
#pragma once

#include <functional>

#include <DriverKit/OSObject.h>

typedef std::function<void()> IODispatchSourceCancelHandler;

class IODispatchSource : public OSObject {
public:
    virtual kern_return_t SetEnable(bool enable) = 0;
    // Disables the source for good; `handler` (may be empty) then runs on
    // the source's queue.
    virtual kern_return_t Cancel(IODispatchSourceCancelHandler handler) = 0;
};
