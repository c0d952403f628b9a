// Byte texts: a copy stays within its room and always ends the text; a room
// that ends before the text's NUL ends the string there.
#include "ByteText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ByteText, CopyStaysWithinItsRoomAndEndsTheText)
{
    struct Case {
        const char* text;
        size_t capacity;
        const char* expected;
    };
    const Case cases[] = {
        { "short", 8, "short" },       { "1234567", 8, "1234567" }, { "12345678", 8, "1234567" },
        { "FW version: <no device>", 8, "FW vers" }, { "", 8, "" },   { nullptr, 8, "" },
        { "x", 1, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " into " + std::to_string(c.capacity));
        char buffer[16];
        std::memset(buffer, 'z', sizeof buffer);
        copyBounded(buffer, c.capacity, c.text);
        EXPECT_STREQ(buffer, c.expected);
        for (size_t i = c.capacity; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'z') << "written past the room at " << i;
    }
    char untouched[4] = { 'z', 'z', 'z', 'z' };
    copyBounded(untouched, 0, "text");
    EXPECT_EQ(untouched[0], 'z');
}

TEST(ByteText, StringEndsWithItsRoom)
{
    const char bytes[4] = { 'V', 'Q', '\xE9', 'X' }; // no NUL
    const juce::String text = stringFromBytes(bytes, sizeof bytes);
    ASSERT_EQ(text.length(), 4);
    EXPECT_EQ(text[2], 0xE9);
    EXPECT_EQ(stringFromBytes(nullptr, 4), juce::String());
}

} // namespace
