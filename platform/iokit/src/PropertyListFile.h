// Reads a property list file (XML or binary) into CoreFoundation objects.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace cf {
// The file's top-level dictionary (Create rule); NULL when the file cannot
// be read, holds no dictionary or is beyond plistlimits' bounds. Dates and
// UIDs are left out.
CFDictionaryRef readPropertyListDictionary(const std::string& path);
} // namespace cf
