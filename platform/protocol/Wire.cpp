#include "Wire.h"

#include <cstring>

namespace machine::wire {

void Writer::put(uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        mBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::bytes(const void* data, size_t length)
{
    u32(static_cast<uint32_t>(length));
    const auto* p = static_cast<const uint8_t*>(data);
    if (length)
        mBytes.insert(mBytes.end(), p, p + length);
}

uint64_t Reader::get(unsigned width)
{
    if (!mOk || remaining() < width) {
        mOk = false;
        return 0;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(mData[mOffset + i]) << (8 * i);
    mOffset += width;
    return v;
}

std::vector<uint8_t> Reader::bytes(size_t limit)
{
    uint32_t length = u32();
    if (!mOk || length > remaining() || length > limit) {
        mOk = false;
        return {};
    }
    std::vector<uint8_t> out(mData + mOffset, mData + mOffset + length);
    mOffset += length;
    return out;
}

std::string Reader::string(size_t limit)
{
    uint32_t length = u32();
    if (!mOk || length > remaining() || length > limit) {
        mOk = false;
        return {};
    }
    std::string out(reinterpret_cast<const char*>(mData + mOffset), length);
    mOffset += length;
    return out;
}

uint32_t Reader::count(size_t minItemBytes, uint32_t limit)
{
    uint32_t n = u32();
    if (!mOk || n > limit || (minItemBytes && n > remaining() / minItemBytes)) {
        mOk = false;
        return 0;
    }
    return n;
}

} // namespace machine::wire
