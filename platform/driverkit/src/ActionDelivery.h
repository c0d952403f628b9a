// Sends an action's message to its target on a queue.
#pragma once

#include <DriverKit/IODispatchQueue.h>
#include <DriverKit/OSAction.h>

namespace driverkit::detail {

// Runs on the caller's thread: the action's msgid with `args` to its target.
inline void deliverAction(OSAction* action, void* args)
{
    OSObject* target = action->CopyTarget();
    if (!target)
        return;
    target->Dispatch(IORPC { action->GetMsgID(), args });
    target->release();
}

} // namespace driverkit::detail
