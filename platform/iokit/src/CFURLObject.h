// The CFURL object: an absolute POSIX path (raw bytes, repeated slashes
// folded, no trailing slash but for "/") and whether it names a directory.
#pragma once

#include "CFObject.h"

#include <string>

struct __CFURL : __CFType {
    __CFURL(std::string absolutePath, bool directory);
    ~__CFURL() override;

    bool equals(const __CFType& other) const override;
    CFHashCode hash() const override;
    std::string describe() const override { return text; }

    std::string path;
    bool isDirectory;
    std::string text;     // the string form
    CFStringRef string;   // the same, as a CFString
};

namespace cf {
// A new file URL; a relative path is taken relative to the current directory.
CFURLRef makeFileURL(const std::string& path, bool isDirectory);
// The URL's path, or nothing for what is not a URL.
const std::string* pathOf(CFURLRef url);
} // namespace cf
