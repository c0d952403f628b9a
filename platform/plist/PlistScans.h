// The two scans behind plistlimits::scan, one per format. Each walks the
// bytes with its own stack on the heap, never by recursion.
#pragma once

#include <string>
#include <string_view>

namespace plistlimits::detail {

// Why the list is refused; empty when it is within the limits.
std::string scanBinary(std::string_view data);
std::string scanXml(std::string_view data);

// How each scan words a refusal for going over a limit.
std::string tooDeep();
std::string tooManyObjects();
std::string tooCostlyReferences();

} // namespace plistlimits::detail
