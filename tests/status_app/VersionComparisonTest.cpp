// compareVersion: component by component, before the first "d", missing
// components as 0, each component read as a leading signed integer.
#include "VersionComparison.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: two version texts and the result compareVersion should give for the
// receiver against the argument: -1, 0 or 1.
struct Case {
    const char* receiver; // nullptr: no text
    const char* argument;
    // The sign of the comparison; for example "1.10" against "1.9" compares 10 with 9 in the
    // second component, so 1.
    int64_t expected;
};

// Returns a CFString the caller owns under the Create rule and must release; null text gives
// nullptr so rows can pass no string at all.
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
    // Each row is made, compared and released in turn; the message prints both texts, with "(nil)"
    // for a missing one, so a failing row can be found.
    for (const auto& c : cases) {
        CFStringRef a = make(c.receiver);
        CFStringRef b = make(c.argument);
        EXPECT_EQ(compareVersion(a, b), c.expected)
            << (c.receiver ? c.receiver : "(nil)") << " vs " << (c.argument ? c.argument : "(nil)");
        // make returns nullptr for a null text, and CFRelease must not be given NULL, so each
        // release is guarded.
        if (a)
            CFRelease(a);
        if (b)
            CFRelease(b);
    }
}

// A component's number may follow white space and line ends of every kind,
// Unicode spaces too; any other character before its digits makes it 0.
TEST(VersionComparison, SkipsWhiteSpaceOfEveryKindBeforeAComponentsNumber)
{
    struct Character {
        const char* name;
        const char* utf8;
        bool skipped;
    };
    const Character characters[] = {
        { "space", " ", true },
        { "tab", "\t", true },
        { "line feed", "\n", true },
        { "vertical tab", "\v", true },
        { "form feed", "\f", true },
        { "carriage return", "\r", true },
        { "next line", "\u0085", true },
        { "no-break space", "\u00A0", true },
        { "ogham space mark", "\u1680", true },
        { "en quad", "\u2000", true },
        { "hair space", "\u200A", true },
        { "line separator", "\u2028", true },
        { "paragraph separator", "\u2029", true },
        { "narrow no-break space", "\u202F", true },
        { "medium mathematical space", "\u205F", true },
        { "ideographic space", "\u3000", true },
        { "backspace", "\b", false },
        { "shift out", "\x0E", false },
        { "zero width space", "\u200B", false },
        { "byte order mark", "\uFEFF", false },
        { "underscore", "_", false },
    };
    for (const Character& c : characters) {
        SCOPED_TRACE(c.name);
        // Three forms for each character: once before the number, twice in a row, and before the
        // second component, so both the first and a later component are tested.
        for (const std::string& spaced : { std::string(c.utf8) + "7", std::string(c.utf8) + c.utf8 + "7",
                                           "1." + std::string(c.utf8) + "7" }) {
            // The plain counterpart drops the characters but keeps the "1." prefix. For example,
            // "\t\t7" against "7" gives 0 because tabs are skipped, while "_7" reads as 0, and 0
            // against 7 gives -1.
            const std::string plain = spaced.rfind("1.", 0) == 0 ? "1.7" : "7";
            CFStringRef a = make(spaced.c_str());
            CFStringRef b = make(plain.c_str());
            EXPECT_EQ(compareVersion(a, b), c.skipped ? 0 : -1) << "\"" << spaced << "\" vs \"" << plain << "\"";
            // Every text here is non-null, so make always returned a string and the releases need
            // no guard.
            CFRelease(a);
            CFRelease(b);
        }
    }
}
