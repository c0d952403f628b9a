/*
 * Copies each CFString into UTF-16, cuts it at the first 'd', splits it on '.', and parses each
 * piece into a saturating 64-bit integer. compareVersion then walks both lists in step, padding
 * the shorter one with zeros, and returns at the first difference.
 */
#include "VersionComparison.h"

#include <limits>
#include <string>
#include <vector>

namespace {

std::u16string charactersOf(CFStringRef text)
{
    std::u16string chars(static_cast<size_t>(CFStringGetLength(text)), u'\0');
    if (!chars.empty())
        CFStringGetCharacters(text, CFRangeMake(0, static_cast<CFIndex>(chars.size())),
                              reinterpret_cast<UniChar*>(chars.data()));
    return chars;
}

bool isWhiteSpace(char16_t c)
{
    // Tab through carriage return, space and the listed Unicode space code points count as white
    // space before a component.
    return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The component's integer value; saturates instead of overflowing.
int64_t valueOf(const std::u16string& component)
{
    size_t i = 0;
    while (i < component.size() && isWhiteSpace(component[i]))
        ++i;
    bool negative = false;
    if (i < component.size() && (component[i] == u'+' || component[i] == u'-'))
        negative = component[i++] == u'-';
    int64_t value = 0;
    for (; i < component.size() && component[i] >= u'0' && component[i] <= u'9'; ++i) {
        int digit = component[i] - u'0';
        if (negative) {
            // Negative values are built downward, so "-9223372036854775808" reaches INT64_MIN
            // exactly; one more digit returns INT64_MIN instead of overflowing.
            if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
                return std::numeric_limits<int64_t>::min();
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
                return std::numeric_limits<int64_t>::max();
            value = value * 10 + digit;
        }
    }
    return value;
}

// The values of the components before the first "d"; none for null.
std::vector<int64_t> componentsOf(CFStringRef text)
{
    std::vector<int64_t> values;
    if (!text)
        return values;
    std::u16string chars = charactersOf(text);
    // find gives npos when there is no 'd', and substr then keeps the whole text; "2.0.64d3"
    // becomes "2.0.64".
    chars = chars.substr(0, chars.find(u'd'));
    size_t start = 0;
    for (;;) {
        size_t dot = chars.find(u'.', start);
        // Empty pieces read as 0, so "1..2" gives 1, 0, 2, and an empty text gives a single
        // component 0.
        values.push_back(valueOf(chars.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start)));
        if (dot == std::u16string::npos)
            break;
        start = dot + 1;
    }
    return values;
}

} // namespace

int64_t compareVersion(CFStringRef receiver, CFStringRef argument)
{
    if (!receiver)
        return 0;
    std::vector<int64_t> a = componentsOf(receiver);
    std::vector<int64_t> b = componentsOf(argument);
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        int64_t x = i < a.size() ? a[i] : 0;
        int64_t y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}
