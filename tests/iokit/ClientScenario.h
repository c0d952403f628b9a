// What the client library's scenarios against a fake machine share: a
// socket of the scenario's own, the unit it looks up, and a run loop run
// until a state is reached.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace iokittest {

// A socket path in a folder of the scenario's own, which the library is
// pointed at; the folder goes with the object.
struct PrivateSocket {
    PrivateSocket()
    {
        char pattern[] = "/tmp/vqx-iokit-test-XXXXXX";
        folder = ::mkdtemp(pattern);
        path = folder + "/machine.sock";
        ::setenv("VQX_MACHINE_SOCKET", path.c_str(), 1);
    }
    ~PrivateSocket() { ::rmdir(folder.c_str()); }
    std::string folder;
    std::string path;
};

inline io_service_t theUnit()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("VQX_Driver"));
}

// Runs the current run loop until `done` holds; false after ten seconds.
inline bool runUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

} // namespace iokittest
