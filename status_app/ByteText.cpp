/*
 * Turns bounded byte buffers into JUCE strings without relying on valid UTF-8, and copies text
 * into fixed buffers with a guaranteed NUL.
 */
#include "ByteText.h"

#include <cstring>
#include <vector>

juce::String stringFromBytes(const char* bytes, size_t capacity)
{
    if (bytes == nullptr)
        return {};
    // strnlen stops at capacity, so an unterminated buffer is read only up to its size.
    const size_t length = strnlen(bytes, capacity);
    std::vector<juce::juce_wchar> characters(length + 1, 0);
    for (size_t i = 0; i < length; ++i)
        characters[i] = static_cast<unsigned char>(bytes[i]);
    return juce::String(juce::CharPointer_UTF32(characters.data()));
}

void copyBounded(char* destination, size_t capacity, const char* text)
{
    if (destination == nullptr || capacity == 0)
        return;
    // capacity - 1 leaves room for the NUL; a null text gives an empty string.
    const size_t length = text != nullptr ? strnlen(text, capacity - 1) : 0;
    if (length > 0)
        std::memmove(destination, text, length);
    destination[length] = '\0';
}
