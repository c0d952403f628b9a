// The CFString object: UTF-16 text, plus its Mac OS Roman bytes when the
// string was made from such bytes or is plain ASCII (what
// CFStringGetCStringPtr hands out).
#pragma once

#include "CFObject.h"

#include <string>

struct __CFString : __CFType {
    explicit __CFString(std::u16string text, bool fromMacRoman = false);

    bool equals(const __CFType& other) const override;
    CFHashCode hash() const override;
    std::string describe() const override;

    std::u16string chars;
    bool allAscii = true;
    bool keepsMacRoman = false;
    std::string macRoman;
};

namespace cf {
// A new string from UTF-8 text; invalid UTF-8 gives an empty string.
CFStringRef makeString(const std::string& utf8);
// The string's text as UTF-8 (lone surrogates dropped).
std::string utf8(CFStringRef string);
} // namespace cf
