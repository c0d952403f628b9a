// compareVersion: component by component, before the first "d", missing
// components as 0, each component read as a leading signed integer.
#include "VersionComparison.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* receiver; // nullptr: no text
    const char* argument;
    int64_t expected;
};

CFStringRef make(const char* text)
{
    return text ? CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8) : nullptr;
}

} // namespace

TEST(VersionComparison, ComparesComponentByComponent)
{
    const Case cases[] = {
        { "1.2", "1.2.0", 0 },
        { "1.2.0", "1.2", 0 },
        { "1.10", "1.9", 1 },
        { "1.9", "1.10", -1 },
        { "2.0.64d3", "2.0.64", 0 },
        { "2.0.63", "2.0.64d1", -1 },
        { "2.0.64d1", "2.0.64d9", 0 },
        { "2.0d1.5", "2.0", 0 }, // nothing after the first "d" counts
        { "", "0", 0 },
        { "1.2a", "1.2", 0 },
        { "0.1", nullptr, 1 },
        { "0", nullptr, 0 },
        { nullptr, "5", 0 },
        { nullptr, nullptr, 0 },
        { "2", "10", -1 },
        { "3.0", "2.99.99", 1 },
        { " 7", "7", 0 },
        { "+3", "3", 0 },
        { "-1", "0", -1 },
        { "1.-2", "1.0", -1 },
        { "1..3", "1.0.3", 0 },
        { "x.5", "0.5", 0 },
        { "1.2.3.4", "1.2.3.5", -1 },
        { "99999999999999999999", "9223372036854775807", 0 }, // saturates at the largest value
        { "dev", "0", 0 },
        { "\xCE\xB2", "0", 0 },
    };
    for (const auto& c : cases) {
        CFStringRef a = make(c.receiver);
        CFStringRef b = make(c.argument);
        EXPECT_EQ(compareVersion(a, b), c.expected)
            << (c.receiver ? c.receiver : "(nil)") << " vs " << (c.argument ? c.argument : "(nil)");
        if (a)
            CFRelease(a);
        if (b)
            CFRelease(b);
    }
}
