// Stand-in only: every os_log message, kept in order so that tests can
// assert the driver's texts. Each entry is the formatted message exactly as
// logged (a trailing newline included).
#pragma once

#include <string>
#include <vector>

namespace driverkit {

class LogCapture {
public:
    static std::vector<std::string> lines();
    static void clear();
    // True when a kept message contains `text`.
    static bool contains(const std::string& text);
};

} // namespace driverkit
