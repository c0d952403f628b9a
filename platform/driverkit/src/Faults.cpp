// Faults: logged, then handed to the handler a test program set.
#include <DriverKitStandIn/Faults.h>

#include <os/log.h>

#include <mutex>
#include <utility>

#include "FaultReport.h"

namespace {

struct FaultState {
    std::mutex mutex;
    driverkit::FaultHandler handler;
};

// A function-local static is built on first use, so faults reported during static initialisation
// still find a valid mutex.
FaultState& state()
{
    static FaultState instance;
    return instance;
}

} // namespace

namespace driverkit {

FaultHandler SetFaultHandler(FaultHandler handler)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.handler, std::move(handler));
}

} // namespace driverkit

namespace driverkit::detail {

void reportFault(const std::string& fault)
{
    // The fault is logged before the handler runs, so the log keeps it whatever the handler does.
    os_log_fault(OS_LOG_DEFAULT, "framework fault: %s\n", fault.c_str());
    // The handler is copied under the lock and called outside it, so a handler may call
    // SetFaultHandler without deadlocking on this mutex.
    FaultHandler handler;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        handler = s.handler;
    }
    if (handler)
        handler(fault);
}

} // namespace driverkit::detail
