// Byte encoding of the machine's messages: little-endian integers, length-
// prefixed byte strings. The reader never reads past its buffer; any short or
// inconsistent field makes it fail for good, so a caller checks ok() once at
// the end of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace machine::wire {

class Writer {
public:
    void u8(uint8_t v) { mBytes.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
    void bytes(const void* data, size_t length);
    void bytes(const std::vector<uint8_t>& data) { bytes(data.data(), data.size()); }
    void string(const std::string& text) { bytes(text.data(), text.size()); }

    const std::vector<uint8_t>& data() const { return mBytes; }
    std::vector<uint8_t> take() { return std::move(mBytes); }

private:
    void put(uint64_t v, unsigned width);
    std::vector<uint8_t> mBytes;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t length) : mData(data), mLength(length) {}
    explicit Reader(const std::vector<uint8_t>& data) : Reader(data.data(), data.size()) {}

    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    int64_t i64() { return static_cast<int64_t>(get(8)); }
    // A byte string of at most `limit` bytes; a longer one fails the reader.
    std::vector<uint8_t> bytes(size_t limit = SIZE_MAX);
    std::string string(size_t limit = SIZE_MAX);
    // A count that announces that many following items of at least
    // `minItemBytes` each; a count the remaining bytes cannot hold fails.
    uint32_t count(size_t minItemBytes, uint32_t limit = UINT32_MAX);

    bool ok() const { return mOk; }
    bool atEnd() const { return mOffset == mLength; }
    size_t remaining() const { return mLength - mOffset; }
    void fail() { mOk = false; }

private:
    uint64_t get(unsigned width);
    const uint8_t* mData;
    size_t mLength;
    size_t mOffset = 0;
    bool mOk = true;
};

} // namespace machine::wire
