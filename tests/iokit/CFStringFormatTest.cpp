// CFStringCreateWithFormat and NSLog: the C conversions with their argument
// types, %@ descriptions, and the log line's form on standard error.
#include "StandardErrorCapture.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObjCRuntime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// Converts a created string into std::string and releases it, so callers hand over ownership. A
// NULL string gives "<null>", and one that does not fit 1023 bytes plus the NUL in UTF-8 gives
// "<unconvertible>".
std::string text(CFStringRef s)
{
    if (!s)
        return "<null>";
    char buffer[1024];
    bool ok = CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // Released whether or not conversion worked; the text has already been copied into buffer.
    CFRelease(s);
    return ok ? buffer : "<unconvertible>";
}

template <typename... Args>
std::string format(CFStringRef f, Args... args)
{
    // The arguments travel as C varargs, so each must already have the type its conversion
    // expects, which is why the tests use literal suffixes and casts.
    return text(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, f, args...));
}

// Everything written to standard error while `body` runs.
template <typename Body>
std::string standardErrorOf(Body body)
{
    iokittest::StandardErrorCapture capture;
    body();
    return capture.text();
}

} // namespace

TEST(CFStringFormat, CConversionsTakeTheirArgumentsByType)
{
    const UniChar ohm[] = { 0x03A9, 'x', 0 };
    EXPECT_EQ(format(CFSTR("%d|%5d|%-4d|%03d"), -12, 42, 7, 5), "-12|   42|7   |005");
    EXPECT_EQ(format(CFSTR("%ld %lx %lld %llu"), -5L, 0xabcL, -9000000000LL, 18000000000000000000ULL),
              "-5 abc -9000000000 18000000000000000000");
    // %hhd of 300 prints 44 and %hu of 70000 prints 4464, because the argument is narrowed to 8
    // and 16 bits (300 - 256, 70000 - 65536).
    EXPECT_EQ(format(CFSTR("%zu %hhd %hu %x %X %o"), size_t(7), 300, 70000, 255u, 255u, 8u), "7 44 4464 ff FF 10");
    EXPECT_EQ(format(CFSTR("%.2f %e %g"), 3.14159, 1000.0, 0.5), "3.14 1.000000e+03 0.5");
    // A * takes its width or precision from the next int argument, before the value. 4 then 1
    // prints 1 in width 4, 3 then 2 left-justifies 2 in three, and 2 then "abc" keeps two
    // characters.
    EXPECT_EQ(format(CFSTR("%*d|%-*d|%.*s"), 4, 1, 3, 2, 2, "abc"), "   1|2  |ab");
    EXPECT_EQ(format(CFSTR("%s|%6s|%-6s|%s"), "a", "bc", "de", static_cast<const char*>(nullptr)),
              "a|    bc|de    |(null)");
    EXPECT_EQ(format(CFSTR("%c%C%S 100%%"), 'A', 0x00E9, ohm), "A\xC3\xA9\xCE\xA9x 100%");
    EXPECT_EQ(format(CFSTR("%s|%s"), "caf\xC3\xA9", "\x8E"), "caf\xC3\xA9|\xC3\xA9") << "UTF-8 kept, else Mac OS Roman";
    EXPECT_EQ(format(CFSTR("%3s|"), "\xC3\xA9"), "  \xC3\xA9|") << "widths count characters";
    // %D and %U take the long-sized arguments passed here, printing like %d and %u.
    EXPECT_EQ(format(CFSTR("%D %U"), -3L, 4UL), "-3 4");
    // The positional and unknown forms are copied through as text, and the 5 is consumed by no
    // conversion.
    EXPECT_EQ(format(CFSTR("%1$d %q"), 5), "%1$d %q") << "unsupported forms stay as written";
    EXPECT_EQ(format(CFSTR("tail %")), "tail %");
}

TEST(CFStringFormat, ObjectsPrintTheirDescriptions)
{
    int32_t n = 42;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n);
    double d = 0.1;
    CFNumberRef real = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d);
    CFStringRef path = CFSTR("/tmp/A B");
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, true);
    // A NULL %@ prints (null). The URL prints as an escaped file URL with a trailing slash,
    // because isDirectory was passed as true.
    EXPECT_EQ(format(CFSTR("%@ %@ %@ %@ %@ %@"), CFSTR("text"), number, real, kCFBooleanTrue, url, nullptr),
              "text 42 0.1 1 file:///tmp/A%20B/ (null)");
    // Width and precision apply to %@ descriptions too, counted in characters, and the precision
    // cuts the text.
    EXPECT_EQ(format(CFSTR("[%8@|%-4@|%.2@]"), CFSTR("\xC3\xA9t\xC3\xA9"), CFSTR("a"), CFSTR("xyz")),
              "[     \xC3\xA9t\xC3\xA9|a   |xy]");
    // A NULL format yields NULL, not an empty string.
    EXPECT_EQ(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, nullptr), nullptr);
    CFRelease(number);
    CFRelease(real);
    CFRelease(url);
}

TEST(NSLog, WritesOneStampedLineToStandardError)
{
    std::string out = standardErrorOf([] { NSLog(CFSTR("File: %@ %d"), CFSTR("x"), 3); });
    std::smatch m;
    // The line holds a millisecond timestamp, the program's short name, [pid:number], the
    // formatted message and one line feed. The regex must match the whole capture, so any extra
    // output fails it.
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (\S+)\[(\d+):(\d+)\] File: x 3\n)")))
        << out;
    EXPECT_EQ(m[3].str(), std::to_string(::getpid()));
    EXPECT_EQ(m[2].str(), program_invocation_short_name);

    std::string kept = standardErrorOf([] { NSLog(CFSTR("ends in a line feed\n")); });
    // The text after the first "] " is the message; one that already ends in a line feed gets no
    // second one.
    EXPECT_EQ(kept.substr(kept.find("] ") + 2), "ends in a line feed\n") << "no second line feed";
}
