// Conversions between UTF-16 text and the byte encodings CFString supports:
// Mac OS Roman, ASCII, ISO Latin 1, Windows Latin 1 (its printable range is
// taken as ISO Latin 1) and UTF-8.
#pragma once

#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>

namespace cf::text {

bool isSupported(CFStringEncoding encoding);

// Nothing when a byte sequence is not valid in the encoding.
std::optional<std::u16string> decode(const char* bytes, size_t length, CFStringEncoding encoding);

// Nothing when a character has no equivalent in the encoding.
std::optional<std::string> encode(const std::u16string& text, CFStringEncoding encoding);

// The Mac OS Roman byte for a UTF-16 unit; nothing when there is none.
std::optional<unsigned char> macRomanByte(char16_t unit);
char16_t macRomanCharacter(unsigned char byte);

} // namespace cf::text
