// Reads a property list file (XML or binary) into CoreFoundation objects.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace cf {
// The file's top-level dictionary (Create rule); NULL when the file cannot
// be read or holds no dictionary. Dates and UIDs are left out, and so is
// whatever lies deeper than 64 levels.
CFDictionaryRef readPropertyListDictionary(const std::string& path);
} // namespace cf
