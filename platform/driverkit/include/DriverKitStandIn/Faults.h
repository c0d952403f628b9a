// Stand-in only: uses of the framework that break the platform's rules and
// that the stand-in would otherwise let pass: a dispatch source freed while it
// could still deliver (a timer enabled with a wake pending, an enabled
// interrupt source) instead of being cancelled first. Each is logged as a
// fault (os_log_fault) and handed to the fault handler; test programs set one
// that fails the running test.
#pragma once

#include <functional>
#include <string>

namespace driverkit {

using FaultHandler = std::function<void(const std::string& fault)>;

// Replaces the handler (empty: faults are only logged) and returns the
// previous one. It is called on the thread that broke the rule.
FaultHandler SetFaultHandler(FaultHandler handler);

} // namespace driverkit
