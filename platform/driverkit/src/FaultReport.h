// Reporting a fault (<DriverKitStandIn/Faults.h>) from the framework's code.
#pragma once

#include <string>

namespace driverkit::detail {

void reportFault(const std::string& fault);

} // namespace driverkit::detail
