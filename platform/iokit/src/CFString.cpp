/*
 * Implements CFString with __CFString objects that hold UTF-16 code units and convert through
 * cf::text for every encoding. The constructor also caches Mac OS Roman bytes when the text is all
 * ASCII or came from Mac OS Roman bytes, and CFStringGetCStringPtr hands out that cache. Creation
 * functions check their arguments and return null on bad input, while readers treat a null or
 * non-string reference as empty. Constant strings are interned in a locked map that lives for the
 * whole process.
 */
#include "CFStringObject.h"
#include "TextEncoding.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

// allAscii starts true and is cleared by any code unit of 0x80 or above. Encoding is only tried
// for ASCII text or text that came from Mac OS Roman bytes, and the cache is kept only when that
// encode succeeds.
__CFString::__CFString(std::u16string text, bool fromMacRoman) : __CFType(cf::kStringTypeID), chars(std::move(text))
{
    for (char16_t c : chars)
        if (c >= 0x80)
            allAscii = false;
    if (allAscii || fromMacRoman) {
        if (auto bytes = cf::text::encode(chars, kCFStringEncodingMacRoman)) {
            keepsMacRoman = true;
            macRoman = std::move(*bytes);
        }
    }
}

// Compares code units exactly, with no Unicode normalisation, so precomposed and decomposed forms
// of one letter are unequal; hash below agrees with this.
bool __CFString::equals(const __CFType& other) const
{
    return chars == static_cast<const __CFString&>(other).chars;
}

CFHashCode __CFString::hash() const
{
    // FNV-1a over the 16-bit code units: each unit is XORed in, then the value is multiplied by
    // the prime, so equal text always gives equal hashes.
    CFHashCode h = 1469598103934665603ull;
    for (char16_t c : chars)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string __CFString::describe() const { return cf::utf8(this); }

namespace cf {

static const __CFString* str(CFStringRef s) { return as<__CFString>(s, kStringTypeID); }

// Invalid UTF-8 does not fail here; it yields an empty string object.
CFStringRef makeString(const std::string& utf8Text)
{
    auto chars = text::decode(utf8Text.data(), utf8Text.size(), kCFStringEncodingUTF8);
    return new __CFString(chars ? std::move(*chars) : std::u16string());
}

std::string utf8(CFStringRef string)
{
    const auto* s = str(string);
    if (!s)
        return {};
    // Lone surrogates are removed so the UTF-8 encode cannot fail on them, and a high surrogate is
    // kept only with the low one right after it. Example: units 'a', 0xD800, 'b' give "ab".
    std::u16string clean;
    for (size_t i = 0; i < s->chars.size(); ++i) {
        char16_t c = s->chars[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < s->chars.size() && s->chars[i + 1] >= 0xDC00 && s->chars[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(s->chars[++i]);
        } else if (!high && !low) {
            clean.push_back(c);
        }
    }
    return text::encode(clean, kCFStringEncodingUTF8).value_or(std::string());
}

} // namespace cf

using cf::str;

extern "C" {

CFTypeID CFStringGetTypeID(void) { return cf::kStringTypeID; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean)
{
    // Null for a null buffer with a non-zero count, a negative count, an unsupported encoding, or
    // bytes that fail to decode.
    if ((!bytes && numBytes) || numBytes < 0 || !cf::text::isSupported(encoding))
        return nullptr;
    auto chars = cf::text::decode(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes), encoding);
    if (!chars)
        return nullptr;
    // The Mac OS Roman flag lets non-ASCII text get the byte cache that CFStringGetCStringPtr
    // returns.
    return new __CFString(std::move(*chars), encoding == kCFStringEncodingMacRoman);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding)
{
    if (!cStr)
        return nullptr;
    // The length comes from strlen, so the terminator is not part of the string and bytes after it
    // are never read.
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), static_cast<CFIndex>(std::strlen(cStr)),
                                   encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars)
{
    if ((!chars && numChars) || numChars < 0)
        return nullptr;
    // Code units are stored as given; unpaired surrogates stay here and are only dropped when utf8
    // converts the string.
    return new __CFString(std::u16string(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars)));
}

CFIndex CFStringGetLength(CFStringRef theString)
{
    const auto* s = str(theString);
    return s ? static_cast<CFIndex>(s->chars.size()) : 0;
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx)
{
    const auto* s = str(theString);
    // Out of range or a non-string gives 0, which cannot be told apart from a stored NUL unit.
    if (!s || idx < 0 || static_cast<size_t>(idx) >= s->chars.size())
        return 0;
    return s->chars[static_cast<size_t>(idx)];
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer)
{
    const auto* s = str(theString);
    // Negatives are rejected first and the end is then checked in size_t; on any failure the
    // buffer is left untouched. Example: location 3 and length 3 on a 5-unit string give 6 > 5, so
    // nothing is copied.
    if (!s || !buffer || range.location < 0 || range.length < 0
        || static_cast<size_t>(range.location) + static_cast<size_t>(range.length) > s->chars.size())
        return;
    std::memcpy(buffer, s->chars.data() + range.location, static_cast<size_t>(range.length) * sizeof(UniChar));
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const auto* s = str(theString);
    if (!s || !buffer || bufferSize <= 0 || !cf::text::isSupported(encoding))
        return false;
    auto bytes = cf::text::encode(s->chars, encoding);
    // The buffer must hold the encoded bytes plus a terminator: "abc" in UTF-8 needs bufferSize 4,
    // and with 3 the call fails without writing anything.
    if (!bytes || bytes->size() + 1 > static_cast<size_t>(bufferSize))
        return false;
    std::memcpy(buffer, bytes->data(), bytes->size());
    buffer[bytes->size()] = '\0';
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding)
{
    const auto* s = str(theString);
    // The returned pointer is into the object's own cache and stays valid as long as the string
    // does.
    if (!s || !s->keepsMacRoman)
        return nullptr;
    if (encoding == kCFStringEncodingMacRoman)
        return s->macRoman.c_str();
    // Other encodings may share the cached bytes only when every unit is ASCII, because those
    // bytes are the same in all four; otherwise null tells the caller to use CFStringGetCString.
    bool asciiCompatible = encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8
        || encoding == kCFStringEncodingISOLatin1 || encoding == kCFStringEncodingWindowsLatin1;
    return asciiCompatible && s->allAscii ? s->macRoman.c_str() : nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (length < 0)
        return kCFNotFound;
    // Bounds are per UTF-16 unit: up to 3 UTF-8 bytes (a surrogate pair is 2 units and needs 4
    // bytes, under 6), 2 bytes for Unicode, and 1 byte for any other encoding.
    switch (encoding) {
    case kCFStringEncodingUTF8:
        return length * 3;
    case kCFStringEncodingUnicode:
        return length * 2;
    default:
        return length;
    }
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions)
{
    const auto* a = str(theString1);
    const auto* b = str(theString2);
    // A null or non-string sorts before a string, and two of them compare equal.
    if (!a || !b)
        return a ? kCFCompareGreaterThan : (b ? kCFCompareLessThan : kCFCompareEqualTo);
    // Folding covers only ASCII A to Z; compare flags other than case-insensitive are ignored.
    auto fold = [&](char16_t c) -> char16_t {
        if ((compareOptions & kCFCompareCaseInsensitive) && c >= 'A' && c <= 'Z')
            return static_cast<char16_t>(c - 'A' + 'a');
        return c;
    };
    size_t n = std::min(a->chars.size(), b->chars.size());
    // Order is by raw UTF-16 code-unit value. Example: "abc" against "ABD" case-insensitively
    // stops at 'c' < 'd' and gives less-than; if all shared units match, the shorter string is
    // less.
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a->chars[i]), y = fold(b->chars[i]);
        if (x != y)
            return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (a->chars.size() == b->chars.size())
        return kCFCompareEqualTo;
    return a->chars.size() < b->chars.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    static std::mutex mutex;
    // The map is allocated on the heap and never freed, so interned strings stay reachable even
    // during static destruction.
    static auto* constants = new std::map<std::string, CFStringRef>();
    // A null pointer is interned under the empty key. Invalid UTF-8 is cached under its raw bytes
    // but maps to an empty string.
    std::string key = cStr ? cStr : "";
    std::lock_guard<std::mutex> lock(mutex);
    auto it = constants->find(key);
    if (it != constants->end())
        return it->second;
    auto* s = const_cast<__CFString*>(static_cast<const __CFString*>(cf::makeString(key)));
    s->immortal = true;
    // Later calls with the same text return this same object.
    constants->emplace(key, s);
    return s;
}

} // extern "C"
