/*
 * Out-of-line parts of the writer and reader: storage growth, handing over the written bytes, and
 * checked reads of byte strings and counts.
 */
#include "Wire.h"

#include <algorithm>

namespace machine::wire {

namespace {
// The first room a writer makes: most messages fit.
constexpr size_t kFirstStorageBytes = 256;
} // namespace

void Writer::growStorage(size_t length)
{
    // Example: 300 bytes written in 256 of room and 10 more asked for gives max(310, 512, 256),
    // which is 512.
    mStorage.resize(std::max({ mSize + length, 2 * mStorage.size(), kFirstStorageBytes }));
}

std::vector<uint8_t> Writer::take()
{
    mStorage.resize(mSize);
    mSize = 0;
    return std::move(mStorage);
}

std::span<const uint8_t> Reader::bytesInPlace(size_t limit)
{
    uint32_t length = u32();
    // A short buffer fails u32 first; the length is checked against what remains before any span
    // is made.
    if (!mOk || length > remaining() || length > limit) {
        mOk = false;
        return {};
    }
    std::span<const uint8_t> out(mData + mOffset, length);
    mOffset += length;
    return out;
}

std::vector<uint8_t> Reader::bytes(size_t limit)
{
    std::span<const uint8_t> in = bytesInPlace(limit);
    return { in.begin(), in.end() };
}

std::string Reader::string(size_t limit)
{
    std::span<const uint8_t> in = bytesInPlace(limit);
    return { reinterpret_cast<const char*>(in.data()), in.size() };
}

uint32_t Reader::count(size_t minItemBytes, uint32_t limit)
{
    uint32_t n = u32();
    // Dividing avoids overflow in n * minItemBytes: 10 bytes left at 4 each allow 2, so a count of
    // 3 fails; minItemBytes 0 skips this check.
    if (!mOk || n > limit || (minItemBytes && n > remaining() / minItemBytes)) {
        mOk = false;
        return 0;
    }
    return n;
}

} // namespace machine::wire
