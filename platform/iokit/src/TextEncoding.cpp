/*
 * Converts between byte strings and UTF-16 text for the five encodings isSupported accepts. UTF-8
 * goes through decodeUtf8 and encodeUtf8, which check validity in both directions. The single-byte
 * encodings are handled byte by byte, with Mac OS Roman's upper half taken from a 128-entry table
 * that macRomanByte searches in reverse. Malformed or unrepresentable input is reported as an
 * empty optional instead of being replaced with substitute characters.
 */
#include "TextEncoding.h"

#include <array>

namespace cf::text {

namespace {

// Unicode code points of Mac OS Roman bytes 0x80 to 0xFF (0xDB is the euro
// sign, 0xF0 the Apple logo in the private use area).
constexpr std::array<char16_t, 128> kMacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

bool isLatin1(CFStringEncoding e) { return e == kCFStringEncodingISOLatin1 || e == kCFStringEncodingWindowsLatin1; }

// Decodes one code point per pass: the lead byte gives the count of continuation bytes and its own
// payload bits. For C3 A9, the lead gives 0x03 with one extra byte, A9 adds 0x29, and (0x03 << 6)
// | 0x29 = 0xE9. A stray continuation byte, or a lead of F8 or above, fails at once.
std::optional<std::u16string> decodeUtf8(const unsigned char* p, size_t n)
{
    std::u16string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        char32_t cp;
        size_t extra;
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        // Counts the bytes left after the lead without underflow, since i < n. A sequence cut off
        // at the end fails.
        if (n - i - 1 < extra)
            return std::nullopt;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static constexpr char32_t kMin[] = { 0, 0x80, 0x800, 0x10000 };
        // kMin is indexed by the count of extra bytes. For example, C0 80 decodes to 0, which is
        // below 0x80, so it is rejected as overlong.
        if (cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return std::nullopt;
        // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

std::optional<std::string> encodeUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate must be followed by a low one, and the two are recombined (D83D DE00
        // back to U+1F600). A low surrogate on its own, or a high one at the end, fails.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace

bool isSupported(CFStringEncoding e)
{
    return e == kCFStringEncodingMacRoman || e == kCFStringEncodingASCII || isLatin1(e) || e == kCFStringEncodingUTF8;
}

char16_t macRomanCharacter(unsigned char byte)
{
    // Bytes below 0x80 are the same in Mac OS Roman as in ASCII; the rest index the table starting
    // from 0x80.
    return byte < 0x80 ? byte : kMacRomanHigh[byte - 0x80];
}

std::optional<unsigned char> macRomanByte(char16_t unit)
{
    if (unit < 0x80)
        return static_cast<unsigned char>(unit);
    // A linear search over 128 entries; the index of the first match gives the byte.
    for (size_t i = 0; i < kMacRomanHigh.size(); ++i)
        if (kMacRomanHigh[i] == unit)
            return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

std::optional<std::u16string> decode(const char* bytes, size_t length, CFStringEncoding encoding)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (encoding == kCFStringEncodingUTF8)
        return decodeUtf8(p, length);
    std::u16string out;
    out.reserve(length);
    // An ASCII byte of 0x80 or more fails, as does any byte in an encoding that no branch accepts.
    // Empty input returns empty text for any encoding.
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = p[i];
        if (encoding == kCFStringEncodingMacRoman)
            out.push_back(macRomanCharacter(b));
        else if (encoding == kCFStringEncodingASCII && b < 0x80)
            out.push_back(b);
        else if (isLatin1(encoding))
            out.push_back(b);
        else
            return std::nullopt;
    }
    return out;
}

std::optional<std::string> encode(const std::u16string& text, CFStringEncoding encoding)
{
    if (encoding == kCFStringEncodingUTF8)
        return encodeUtf8(text);
    std::string out;
    out.reserve(text.size());
    for (char16_t unit : text) {
        if (encoding == kCFStringEncodingMacRoman) {
            auto b = macRomanByte(unit);
            if (!b)
                return std::nullopt;
            out.push_back(static_cast<char>(*b));
        } else if (encoding == kCFStringEncodingASCII && unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (isLatin1(encoding) && unit < 0x100) {
            out.push_back(static_cast<char>(unit));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace cf::text
