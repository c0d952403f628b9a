// CFNumber conversions and CFDictionary ownership and lookup.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

#include <gtest/gtest.h>

// Checks CoreFoundation number conversions and dictionary ownership with gtest cases. NumberCase
// rows feed a parameterized test that stores a value as one integer type and reads it back as
// another, comparing both the value and the exactness flag CFNumberGetValue returns. Separate
// tests cover crossings between floating point and integers, and matching hashes for equal values.
// Others cover how a dictionary with CFType callbacks retains, replaces and releases what it
// holds, and how one without callbacks matches keys by pointer.
struct NumberCase {
    // The type the value is stored as; for SInt16 and SInt32 the test first narrows the value so
    // CFNumberCreate reads a variable of that width.
    CFNumberType made;
    int64_t value;
    // The type to read back; only kCFNumberSInt32Type is read into a 32-bit variable, and every
    // other type into 64 bits.
    CFNumberType read;
    int64_t expected;
    // Whether CFNumberGetValue is expected to report the conversion as lossless.
    bool exact;
};

// Lets gtest name a failing case by its made type, value and read type instead of printing the
// struct's raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.made << " " << c.value << " as " << c.read; }

class CFNumberConversion : public ::testing::TestWithParam<NumberCase> { };

TEST_P(CFNumberConversion, ReadsTheValueAndTellsWhetherItFit)
{
    const auto& c = GetParam();
    int64_t storage = c.value;
    int16_t small = static_cast<int16_t>(c.value);
    int32_t medium = static_cast<int32_t>(c.value);
    // CFNumberCreate reads as many bytes as c.made names, so the pointer is chosen to match:
    // SInt16 and SInt32 point at the narrowed copies, and every other type at the full 64-bit
    // value.
    const void* in = c.made == kCFNumberSInt16Type ? static_cast<const void*>(&small)
        : c.made == kCFNumberSInt32Type            ? static_cast<const void*>(&medium)
                                                   : static_cast<const void*>(&storage);
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, c.made, in);
    ASSERT_NE(n, nullptr);
    int64_t out64 = 0;
    int32_t out32 = 0;
    // The out pointer must match the read width in the same way; the Boolean is false when the
    // stored value did not fit, yet the out variable still receives a value that is checked.
    Boolean exact = c.read == kCFNumberSInt32Type ? CFNumberGetValue(n, c.read, &out32) : CFNumberGetValue(n, c.read, &out64);
    EXPECT_EQ(c.read == kCFNumberSInt32Type ? out32 : out64, c.expected);
    EXPECT_EQ(exact != 0, c.exact);
    CFRelease(n);
}

// The rows widen 16 to 32 bits and 32 to 64 bits, then narrow 44100, which fits. Two values do not
// fit in 32 bits: 0x100000005 comes back as its low 32 bits, 5, and -2147483649, one below
// INT32_MIN, is expected back as 2147483647. Both are flagged inexact.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CFNumberConversion,
    ::testing::Values(NumberCase { kCFNumberSInt16Type, 16, kCFNumberSInt32Type, 16, true },
                      NumberCase { kCFNumberSInt32Type, -1, kCFNumberSInt64Type, -1, true },
                      NumberCase { kCFNumberSInt64Type, 44100, kCFNumberSInt32Type, 44100, true },
                      NumberCase { kCFNumberSInt64Type, 0x100000005ll, kCFNumberSInt32Type, 5, false },
                      NumberCase { kCFNumberSInt64Type, -2147483649ll, kCFNumberSInt32Type, 2147483647, false }));

TEST(CFNumber, FloatingPointToIntegerTruncatesAndSaysSo)
{
    double value = 2.5;
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
    int32_t out = 0;
    // 2.5 read as SInt32 is truncated to 2 and flagged inexact, while reading it back as Float64
    // is exact.
    EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &out));
    EXPECT_EQ(out, 2);
    double back = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &back));
    EXPECT_EQ(back, 2.5);
    EXPECT_TRUE(CFNumberIsFloatType(n));
    CFRelease(n);
}

TEST(CFNumber, IntegerToFloatingPointSaysWhenItRounded)
{
    struct Case {
        int64_t value;
        CFNumberType read;
        bool exact;
    };
    // A float holds every integer up to 2^24 (16777216) exactly, so one more is inexact. 2^53+1
    // does not fit even a double. INT64_MAX rounds to 2^63 in a double, while INT64_MIN is exactly
    // -2^63.
    const Case cases[] = {
        { 16777216, kCFNumberFloat32Type, true },
        { 16777217, kCFNumberFloat32Type, false },
        { (1ll << 53) + 1, kCFNumberFloat32Type, false }, // rounds already on the way through a double
        { (1ll << 53) + 1, kCFNumberFloat64Type, false },
        { INT64_MAX, kCFNumberFloat64Type, false },
        { INT64_MIN, kCFNumberFloat64Type, true },
    };
    for (const Case& c : cases) {
        CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &c.value);
        // The buffer is large enough for either read type, so the same array serves Float32 and
        // Float64 reads.
        double out[2] = {};
        EXPECT_EQ(CFNumberGetValue(n, c.read, out) != 0, c.exact) << c.value << " as " << c.read;
        CFRelease(n);
    }
}

TEST(CFNumber, EqualIntegerAndFloatingPointNumbersHashAlike)
{
    // -0.0 converts to the integer 0, so one case checks that negative zero equals integer zero
    // and hashes the same.
    for (double value : { 1.0, -3.0, 0.0, -0.0 }) {
        int32_t whole = static_cast<int32_t>(value);
        CFNumberRef real = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
        CFNumberRef integer = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &whole);
        ASSERT_TRUE(CFEqual(real, integer)) << value;
        EXPECT_EQ(CFHash(real), CFHash(integer)) << value;
        CFRelease(real);
        CFRelease(integer);
    }
}

TEST(CFDictionary, RetainsWhatItHoldsAndReleasesItWhenReplacedOrFreed)
{
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "max channels", kCFStringEncodingUTF8);
    int32_t sixteen = 16, eight = 8;
    CFNumberRef first = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &sixteen);
    CFNumberRef second = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &eight);

    CFDictionarySetValue(dict, key, first);
    // Count 2: one reference owned by the test from the create call, and one retained by the
    // dictionary.
    EXPECT_EQ(CFGetRetainCount(first), 2);
    // Found through an equal key that is another object.
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("max channels")), first);
    // Setting through an equal key replaces the value: the dictionary releases first, back to the
    // test's single reference, and still holds one entry.
    CFDictionarySetValue(dict, CFSTR("max channels"), second);
    EXPECT_EQ(CFGetRetainCount(first), 1);
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    EXPECT_EQ(CFDictionaryGetValue(dict, key), second);

    CFDictionaryAddValue(dict, key, first); // present: nothing changes
    EXPECT_EQ(CFDictionaryGetValue(dict, key), second);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("device UID")), nullptr);
    EXPECT_FALSE(CFDictionaryContainsKey(dict, CFSTR("device UID")));

    // Freeing the dictionary releases every key and value it retained, leaving the test's own
    // references at 1 before it releases them.
    CFRelease(dict);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(first);
    CFRelease(second);
    CFRelease(key);
}

TEST(CFDictionary, WithoutCallbacksKeysCompareByIdentity)
{
    // Two separate arrays with the same text, so their contents match while their addresses
    // differ.
    static const char keyA[] = "a";
    static const char keyB[] = "a";
    // NULL callbacks mean no retain or release and keys compared by pointer, which lets plain C
    // arrays serve as keys and values.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(dict, keyA, keyA);
    EXPECT_EQ(CFDictionaryGetValue(dict, keyA), keyA);
    // keyB has the same bytes as keyA but another address, so it is not found.
    EXPECT_EQ(CFDictionaryGetValue(dict, keyB), nullptr);
    CFDictionaryRemoveValue(dict, keyA);
    EXPECT_EQ(CFDictionaryGetCount(dict), 0);
    CFRelease(dict);
}
