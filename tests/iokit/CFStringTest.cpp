// CFString: Unicode text with Mac OS Roman, ASCII and UTF-8 conversions in
// both directions, and the CFStringGetCStringPtr / CFStringGetCString pair
// an application uses to read a registry text.
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Releases its object when the scope ends, so an ASSERT that returns early leaks nothing; NULL is
// skipped because CFRelease must not be given NULL.
struct Released {
    explicit Released(CFTypeRef o) : object(o) {}
    ~Released() { if (object) CFRelease(object); }
    CFTypeRef object;
};

// Converts into a 256-byte buffer and gives "<failed>" when a character has no Mac OS Roman byte
// or the result plus its NUL does not fit; it does not release s.
std::string macRoman(CFStringRef s)
{
    char buffer[256];
    return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingMacRoman) ? buffer : "<failed>";
}

} // namespace

TEST(CFString, EveryMacRomanByteSurvivesTheRoundTrip)
{
    // Byte 0 is left out because the C-string read would stop at it; every other byte must come
    // back as itself.
    for (int b = 1; b < 256; ++b) {
        UInt8 byte = static_cast<UInt8>(b);
        CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, &byte, 1, kCFStringEncodingMacRoman, false);
        Released keep(s);
        ASSERT_EQ(CFStringGetLength(s), 1);
        // Two bytes hold one character plus the NUL, so the read fails if the byte converted to
        // more than one.
        char out[2] = {};
        ASSERT_TRUE(CFStringGetCString(s, out, 2, kCFStringEncodingMacRoman)) << b;
        EXPECT_EQ(static_cast<UInt8>(out[0]), byte);
    }
}

TEST(CFString, MacRomanBytesMapToTheirUnicodeCharacters)
{
    struct { UInt8 byte; UniChar character; } table[] = {
        { 0x41, 0x0041 }, { 0x80, 0x00C4 }, { 0x8E, 0x00E9 }, { 0xA5, 0x2022 }, { 0xAA, 0x2122 },
        { 0xBD, 0x03A9 }, { 0xCA, 0x00A0 }, { 0xDB, 0x20AC }, { 0xF0, 0xF8FF }, { 0xFF, 0x02C7 },
    };
    for (auto [byte, character] : table) {
        CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, &byte, 1, kCFStringEncodingMacRoman, false);
        Released keep(s);
        EXPECT_EQ(CFStringGetCharacterAtIndex(s, 0), character) << std::hex << int(byte);
    }
}

TEST(CFString, TextFromUtf8IsConvertedToMacRomanOnRequest)
{
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\xA0", kCFStringEncodingUTF8);
    Released keep(s);
    // The length counts UTF-16 units, not the bytes of the UTF-8 input.
    EXPECT_EQ(CFStringGetLength(s), 7);
    // Not kept as Mac OS Roman bytes, so the caller converts.
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingMacRoman), nullptr);
    EXPECT_EQ(macRoman(s), "Gr\x9A\xA7" "e \xA0");
    char ascii[16];
    // ASCII has no byte for the non-ASCII characters, so the whole conversion reports failure.
    EXPECT_FALSE(CFStringGetCString(s, ascii, sizeof ascii, kCFStringEncodingASCII));
}

TEST(CFString, KeptBytesAreHandedOutDirectly)
{
    // ASCII bytes mean the same in Mac OS Roman and UTF-8, so text made from them can be read
    // directly in either encoding.
    CFStringRef ascii = CFStringCreateWithCString(kCFAllocatorDefault, "VQX-16", kCFStringEncodingUTF8);
    UInt8 roman[] = { 'V', 0x80, 'X' };
    CFStringRef fromRoman = CFStringCreateWithBytes(kCFAllocatorDefault, roman, 3, kCFStringEncodingMacRoman, false);
    Released k1(ascii), k2(fromRoman);
    ASSERT_NE(CFStringGetCStringPtr(ascii, kCFStringEncodingMacRoman), nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingMacRoman), "VQX-16");
    EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), "VQX-16");
    ASSERT_NE(CFStringGetCStringPtr(fromRoman, kCFStringEncodingMacRoman), nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(fromRoman, kCFStringEncodingMacRoman), "V\x80X");
    // Bytes kept in Mac OS Roman are not valid UTF-8 as they stand, so no UTF-8 pointer is given
    // and the caller must convert with CFStringGetCString.
    EXPECT_EQ(CFStringGetCStringPtr(fromRoman, kCFStringEncodingUTF8), nullptr);
}

TEST(CFString, ConversionFailsForMissingCharactersAndShortBuffers)
{
    CFStringRef han = CFStringCreateWithCString(kCFAllocatorDefault, "\xE4\xB8\xAD", kCFStringEncodingUTF8);
    CFStringRef word = CFStringCreateWithCString(kCFAllocatorDefault, "abcd", kCFStringEncodingASCII);
    Released k1(han), k2(word);
    char buffer[8];
    // A character with no Mac OS Roman byte makes the conversion fail, while UTF-8 fits it in the
    // eight-byte buffer.
    EXPECT_FALSE(CFStringGetCString(han, buffer, sizeof buffer, kCFStringEncodingMacRoman));
    EXPECT_TRUE(CFStringGetCString(han, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(word, buffer, 4, kCFStringEncodingMacRoman)); // no room for the NUL
    // Five bytes hold the four characters and the NUL.
    EXPECT_TRUE(CFStringGetCString(word, buffer, 5, kCFStringEncodingMacRoman));
    EXPECT_STREQ(buffer, "abcd");
}

TEST(CFString, LengthCountsUtf16UnitsAndInvalidUtf8IsRefused)
{
    // A four-byte UTF-8 sequence encodes one character beyond the 16-bit range, stored as a
    // surrogate pair, hence length 2.
    CFStringRef emoji = CFStringCreateWithCString(kCFAllocatorDefault, "\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    Released keep(emoji);
    EXPECT_EQ(CFStringGetLength(emoji), 2);
    char buffer[8];
    ASSERT_TRUE(CFStringGetCString(emoji, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "\xF0\x9F\x98\x80");
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, so creation returns
    // NULL.
    const UInt8 invalid[] = { 'a', 0xC3, 0x28 };
    EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, invalid, 3, kCFStringEncodingUTF8, false), nullptr);
    // Bytes above 0x7F are outside ASCII, so an ASCII create refuses them.
    const UInt8 high[] = { 0x80 };
    EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, high, 1, kCFStringEncodingASCII, false), nullptr);
}

TEST(CFString, ConstantStringsAreSharedAndEqualToMadeOnes)
{
    CFStringRef made = CFStringCreateWithCString(kCFAllocatorDefault, "device UID", kCFStringEncodingUTF8);
    Released keep(made);
    // Identical CFSTR literals yield the same object, so pointer equality holds.
    EXPECT_EQ(CFSTR("device UID"), CFSTR("device UID"));
    EXPECT_TRUE(CFEqual(CFSTR("device UID"), made));
    EXPECT_EQ(CFHash(CFSTR("device UID")), CFHash(made));
    CFRelease(CFSTR("device UID")); // constants ignore release
    EXPECT_EQ(CFStringGetLength(CFSTR("device UID")), 10);
    EXPECT_EQ(CFGetTypeID(made), CFStringGetTypeID());
}
