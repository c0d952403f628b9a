// Every fault the framework stand-in reports fails the test that caused it.
#include <gtest/gtest.h>

#include <DriverKitStandIn/Faults.h>

namespace {
const bool kInstalled = [] {
    driverkit::SetFaultHandler([](const std::string& fault) { ADD_FAILURE() << "framework fault: " << fault; });
    return true;
}();
} // namespace
