// CFStringCreateWithFormat: the C conversions are handed to snprintf one at
// a time, with the argument fetched by its exact type; %@, %s, %C and %S
// are done here so that their text is Unicode.
#include "CFStringObject.h"
#include "TextEncoding.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace {

// Gives an empty string when the text cannot be encoded, for example a lone surrogate.
std::string fromUtf16(const std::u16string& text)
{
    return cf::text::encode(text, kCFStringEncodingUTF8).value_or(std::string());
}

// UTF-8 bytes as they are; other bytes read as Mac OS Roman.
std::string fromCString(const char* bytes)
{
    if (!bytes)
        return "(null)";
    size_t n = std::strlen(bytes);
    // The first decode only tests validity; valid UTF-8 is copied byte for byte, and only invalid
    // input pays for the Mac OS Roman conversion.
    if (cf::text::decode(bytes, n, kCFStringEncodingUTF8))
        return std::string(bytes, n);
    return fromUtf16(cf::text::decode(bytes, n, kCFStringEncodingMacRoman).value_or(std::u16string()));
}

std::string fromUniChars(const UniChar* chars)
{
    if (!chars)
        return "(null)";
    std::u16string text;
    // Reads up to the first zero unit, which is not included.
    while (*chars)
        text.push_back(static_cast<char16_t>(*chars++));
    return fromUtf16(text);
}

size_t codePoints(const std::string& utf8)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes)
    // counts as 1.
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// Cuts to `precision` characters (when given) and pads to `width`.
std::string fitted(std::string text, bool leftAlign, int width, int precision)
{
    if (precision >= 0) {
        size_t kept = 0, count = 0;
        // Precision counts code points, not bytes. Example: "héllo" with precision 2 keeps "hé",
        // which is 3 bytes, and never splits a multi-byte character.
        while (kept < text.size() && count < static_cast<size_t>(precision)) {
            ++kept;
            while (kept < text.size() && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
                ++kept;
            ++count;
        }
        text.resize(kept);
    }
    size_t length = codePoints(text);
    // Width is also measured in code points and padded with spaces only, so the 0 flag has no
    // effect on these conversions.
    if (width > 0 && length < static_cast<size_t>(width)) {
        std::string pad(static_cast<size_t>(width) - length, ' ');
        text = leftAlign ? text + pad : pad + text;
    }
    return text;
}

template <typename T>
std::string printed(const std::string& directive, T value)
{
    // Measures with a null buffer first, then prints for real. A negative result from snprintf
    // gives empty text.
    int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (n < 0)
        return {};
    // One extra byte holds the terminator that snprintf writes, and the resize then drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), directive.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Directive {
    std::string flags;
    // -1 means no width or precision was given; length holds the modifier text as written.
    int width = -1;
    int precision = -1;
    std::string length;
    char conversion = 0;
};

// The directive as snprintf reads it, with widths from arguments filled in.
std::string cDirective(const Directive& s, const std::string& length, char conversion)
{
    // Rebuilt from the parsed parts using the length passed in rather than s.length, so modifiers
    // such as z, t, j and q reach snprintf as l or ll.
    std::string out = "%" + s.flags;
    if (s.width >= 0)
        out += std::to_string(s.width);
    if (s.precision >= 0)
        out += "." + std::to_string(s.precision);
    return out + length + conversion;
}

std::string signedInteger(const Directive& s, va_list* args)
{
    const std::string& l = s.length;
    if (l == "l")
        return printed(cDirective(s, "l", s.conversion), va_arg(*args, long));
    // "q" is read exactly like "ll".
    if (l == "ll" || l == "q")
        return printed(cDirective(s, "ll", s.conversion), va_arg(*args, long long));
    // Each argument is fetched by its own type and then widened, so the fetch stays correct where
    // long and ssize_t differ in size.
    if (l == "z")
        return printed(cDirective(s, "l", s.conversion), static_cast<long>(va_arg(*args, ssize_t)));
    if (l == "t")
        return printed(cDirective(s, "l", s.conversion), static_cast<long>(va_arg(*args, ptrdiff_t)));
    if (l == "j")
        return printed(cDirective(s, "ll", s.conversion), static_cast<long long>(va_arg(*args, intmax_t)));
    // hh and h arguments arrive promoted to int and are narrowed here. Example: 300 with hh prints
    // 44.
    int v = va_arg(*args, int);
    if (l == "hh")
        v = static_cast<signed char>(v);
    else if (l == "h")
        v = static_cast<short>(v);
    return printed(cDirective(s, "", s.conversion), v);
}

std::string unsignedInteger(const Directive& s, va_list* args)
{
    const std::string& l = s.length;
    if (l == "l")
        return printed(cDirective(s, "l", s.conversion), va_arg(*args, unsigned long));
    if (l == "ll" || l == "q")
        return printed(cDirective(s, "ll", s.conversion), va_arg(*args, unsigned long long));
    if (l == "z")
        return printed(cDirective(s, "l", s.conversion), static_cast<unsigned long>(va_arg(*args, size_t)));
    if (l == "t")
        return printed(cDirective(s, "l", s.conversion), static_cast<unsigned long>(va_arg(*args, ptrdiff_t)));
    if (l == "j")
        return printed(cDirective(s, "ll", s.conversion), static_cast<unsigned long long>(va_arg(*args, uintmax_t)));
    // Same narrowing as the signed case: -1 passed with h prints 65535.
    unsigned v = va_arg(*args, unsigned);
    if (l == "hh")
        v = static_cast<unsigned char>(v);
    else if (l == "h")
        v = static_cast<unsigned short>(v);
    return printed(cDirective(s, "", s.conversion), v);
}

// One conversion; nothing when the conversion is unknown.
bool convert(Directive s, va_list* args, std::string& out)
{
    // The Directive is taken by value so the D, U and O cases can rewrite it and recurse.
    bool leftAlign = s.flags.find('-') != std::string::npos;
    switch (s.conversion) {
    case 'D':
    case 'U':
    case 'O':
        // Old spellings of %ld, %lu and %lo.
        s.length = "l";
        // Any length given with D, U or O is replaced by l, and the letter is lowered ('D' becomes
        // 'd').
        s.conversion = static_cast<char>(s.conversion - 'A' + 'a');
        return convert(s, args, out);
    case 'd':
    case 'i':
        out += signedInteger(s, args);
        return true;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        out += unsignedInteger(s, args);
        return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        // Only L fetches a long double; every other length reads a double, since float is promoted
        // when passed.
        if (s.length == "L")
            out += printed(cDirective(s, "L", s.conversion), va_arg(*args, long double));
        else
            out += printed(cDirective(s, "", s.conversion), va_arg(*args, double));
        return true;
    case 'c':
        out += printed(cDirective(s, "", 'c'), va_arg(*args, int));
        return true;
    case 'p':
        out += printed(cDirective(s, "", 'p'), va_arg(*args, void*));
        return true;
    case 'C': {
        // One UTF-16 unit; a lone surrogate fails to encode and prints nothing but padding.
        // Precision is ignored here.
        char16_t c = static_cast<char16_t>(va_arg(*args, int));
        out += fitted(fromUtf16(std::u16string(1, c)), leftAlign, s.width, -1);
        return true;
    }
    case 's':
        out += fitted(fromCString(va_arg(*args, const char*)), leftAlign, s.width, s.precision);
        return true;
    case 'S':
        out += fitted(fromUniChars(va_arg(*args, const UniChar*)), leftAlign, s.width, s.precision);
        return true;
    case '@': {
        CFTypeRef object = va_arg(*args, CFTypeRef);
        const auto* o = cf::object(object);
        // describe supplies the text, so %@ of a string prints its characters and a URL prints its
        // URL text.
        out += fitted(o ? o->describe() : "(null)", leftAlign, s.width, s.precision);
        return true;
    }
    case 'n':
        (void)va_arg(*args, void*); // never written
        return true;
    default:
        // False makes the caller copy the directive text unchanged.
        return false;
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at `i` (capped, so that it cannot overflow); moves `i` past it.
int number(const std::string& f, size_t& i)
{
    int n = 0;
    while (i < f.size() && isDigit(f[i])) {
        // Once n reaches 100000, further digits are skipped but still consumed. Example: "1234567"
        // gives 123456.
        if (n < 100000)
            n = n * 10 + (f[i] - '0');
        ++i;
    }
    return n;
}

std::string formatted(const std::string& f, va_list* args)
{
    std::string out;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            out.push_back(f[i++]);
            continue;
        }
        // start marks the '%' so that unconverted directives can be copied back verbatim.
        size_t start = i++;
        if (i < f.size() && f[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Directive s;
        size_t digits = i;
        while (digits < f.size() && isDigit(f[digits]))
            ++digits;
        // Digits followed by '$' make a positional directive, which is echoed as written and
        // consumes no arguments.
        bool positional = digits > i && digits < f.size() && f[digits] == '$';
        // The f[i] != 0 test is needed because strchr matches the set's own terminator for a NUL
        // byte.
        while (i < f.size() && f[i] != 0 && std::strchr("-+ #0'", f[i]))
            s.flags.push_back(f[i++]);
        if (i < f.size() && f[i] == '*') {
            // A negative width from the argument list means left-align: -5 becomes the '-' flag
            // with width 5.
            int w = positional ? 0 : va_arg(*args, int);
            if (w < 0) {
                s.flags.push_back('-');
                w = -w;
            }
            s.width = w;
            ++i;
        } else {
            if (i < f.size() && isDigit(f[i]))
                s.width = number(f, i);
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            if (i < f.size() && f[i] == '*') {
                int p = positional ? 0 : va_arg(*args, int);
                // A negative precision from the argument list counts as none; a '.' with no digits
                // gives precision 0.
                s.precision = p < 0 ? -1 : p;
                ++i;
            } else {
                s.precision = number(f, i);
            }
        }
        // Two-letter modifiers come first so that "hh" is not taken as "h" followed by a
        // conversion 'h'.
        static const char* kLengths[] = { "hh", "ll", "h", "l", "q", "L", "z", "t", "j" };
        for (const char* l : kLengths) {
            if (f.compare(i, std::strlen(l), l) == 0) {
                s.length = l;
                i += std::strlen(l);
                break;
            }
        }
        // A directive cut off at the end of the format is copied out as it stands.
        if (i >= f.size()) {
            out += f.substr(start);
            break;
        }
        s.conversion = f[i++];
        // Arguments already read for '*' are not given back when the conversion is unknown.
        if (positional || !convert(s, args, out))
            out += f.substr(start, i - start);
    }
    return out;
}

} // namespace

extern "C" {

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format, va_list arguments)
{
    // Null for a non-string format; the options dictionary is ignored.
    if (CFGetTypeID(format) != cf::kStringTypeID)
        return nullptr;
    va_list args;
    // Works on a copy so the caller's va_list is left unconsumed.
    va_copy(args, arguments);
    // The format is turned into UTF-8 first, so the result goes back through makeString and
    // invalid output would yield an empty string.
    std::string text = formatted(cf::utf8(format), &args);
    va_end(args);
    return cf::makeString(text);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return s;
}

} // extern "C"
