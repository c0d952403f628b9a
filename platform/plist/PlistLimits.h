// Property lists from files and from other processes, read so that none can
// crash or stall the reader. libplist parses nested containers recursively,
// and copies an object of a binary list each time the list refers to it, so
// a small list can be deep enough to exhaust a thread's stack or expand into
// millions of objects. A non-recursive scan of the bytes refuses such a list
// before the parser sees it.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace plistlimits {

// Levels of values nested in one another: the root is at level 1, the
// entries of a root dictionary (keys and values) at level 2.
constexpr size_t kMaxDepth = 64;
// Values and dictionary keys; an object that a binary list refers to from
// several places counts at each of them, as the parser copies it there.
constexpr size_t kMaxObjects = 10000;
// References in XML text ("&amp;", "&#x41;"): libplist decodes each by
// moving the rest of the text it stands in (up to the next markup), so each
// counts that text's length; the sum may be at most this (16 MiB), which
// keeps the decoding to a few milliseconds.
constexpr size_t kMaxReferenceBytes = size_t(1) << 24;

// Why the property list (binary or XML) may not be parsed; empty when it may.
std::string scan(std::string_view data);

// The parsed list for the caller to free. Null when the scan refuses it
// (`refusal`, when given, then says why) or when it is no property list.
plist_t parse(std::string_view data, std::string* refusal = nullptr);

} // namespace plistlimits
