// The framework faults reported while a piece of a test runs, taken instead
// of failing the test (see FrameworkFaultsFailTheTest.cpp).
#pragma once

#include <DriverKitStandIn/Faults.h>

#include <functional>
#include <string>
#include <vector>

inline std::vector<std::string> faultsDuring(const std::function<void()>& work)
{
    std::vector<std::string> faults;
    driverkit::FaultHandler previous =
        driverkit::SetFaultHandler([&faults](const std::string& fault) { faults.push_back(fault); });
    work();
    driverkit::SetFaultHandler(previous);
    return faults;
}
