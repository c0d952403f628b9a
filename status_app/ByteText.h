// Byte strings from the registry and the driver become JUCE strings one
// character per byte (code points 0 to 255), so no byte sequence can trip
// JUCE's UTF-8 checks or show as garbage.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

// The NUL-terminated text in `bytes`, read at most up to `capacity` bytes.
juce::String stringFromBytes(const char* bytes, size_t capacity = SIZE_MAX);

// Copies `text` into `destination`, cut to `capacity` - 1 bytes and always
// NUL-terminated (snprintf's "%s" into a fixed buffer).
void copyBounded(char* destination, size_t capacity, const char* text);
