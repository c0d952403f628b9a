// Byte encoding of the machine's messages: little-endian integers, length-
// prefixed byte strings. The writer makes room once per field and copies the
// field in; it can write into storage its owner keeps, which then serves
// message after message without growing again. The reader reads in place and
// never past its buffer; any short or inconsistent field makes it fail for
// good, so a caller checks ok() once at the end of a message.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace machine::wire {

// `v` with its bytes in little-endian order (as they travel), or back.
template <class T>
T littleEndian(T v)
{
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            swapped = T((swapped << 8) | ((v >> (8 * i)) & 0xFF));
        return swapped;
    }
    return v;
}

class Writer {
public:
    // Writes into storage of its own.
    Writer() : mStorage(mOwn) { }
    // Writes into `storage`, from its start: storage its owner keeps for the
    // next message, whose room is then already there.
    explicit Writer(std::vector<uint8_t>& storage) : mStorage(storage) { }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void u8(uint8_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i64(int64_t v) { put(static_cast<uint64_t>(v)); }
    void bytes(const void* data, size_t length)
    {
        u32(static_cast<uint32_t>(length));
        raw(data, length);
    }
    void bytes(std::span<const uint8_t> data) { bytes(data.data(), data.size()); }
    void string(const std::string& text) { bytes(text.data(), text.size()); }
    // Bytes as they are, without a length.
    void raw(const void* data, size_t length)
    {
        if (length)
            std::memcpy(grow(length), data, length);
    }
    // Writes a u32 again at `offset`, where one was written before (a
    // length known only once what it counts has been written).
    void u32At(size_t offset, uint32_t v)
    {
        v = littleEndian(v);
        std::memcpy(mStorage.data() + offset, &v, sizeof v);
    }

    size_t size() const { return mSize; }
    // What was written.
    std::span<const uint8_t> data() const { return { mStorage.data(), mSize }; }
    // What was written, as a vector of its own (the writer is empty after).
    std::vector<uint8_t> take();

private:
    template <class T>
    void put(T v)
    {
        v = littleEndian(v);
        std::memcpy(grow(sizeof v), &v, sizeof v);
    }
    // Room for `length` more bytes at the end, in one step; the storage
    // grows (rarely) in steps that at least double it.
    uint8_t* grow(size_t length)
    {
        if (mStorage.size() - mSize < length)
            growStorage(length);
        uint8_t* at = mStorage.data() + mSize;
        mSize += length;
        return at;
    }
    void growStorage(size_t length);

    std::vector<uint8_t> mOwn;
    std::vector<uint8_t>& mStorage; // its first mSize bytes are written
    size_t mSize = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t length) : mData(data), mLength(length) { }
    explicit Reader(std::span<const uint8_t> data) : Reader(data.data(), data.size()) { }

    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int64_t i64() { return static_cast<int64_t>(get<uint64_t>()); }
    // A byte string of at most `limit` bytes; a longer one fails the reader.
    std::vector<uint8_t> bytes(size_t limit = SIZE_MAX);
    std::string string(size_t limit = SIZE_MAX);
    // The same byte string where it lies in the reader's buffer, without a
    // copy: valid while the buffer is. Empty when the reader fails.
    std::span<const uint8_t> bytesInPlace(size_t limit = SIZE_MAX);
    // A count that announces that many following items of at least
    // `minItemBytes` each; a count the remaining bytes cannot hold fails.
    uint32_t count(size_t minItemBytes, uint32_t limit = UINT32_MAX);

    bool ok() const { return mOk; }
    bool atEnd() const { return mOffset == mLength; }
    size_t remaining() const { return mLength - mOffset; }
    void fail() { mOk = false; }

private:
    template <class T>
    T get()
    {
        if (!mOk || remaining() < sizeof(T)) {
            mOk = false;
            return 0;
        }
        T v;
        std::memcpy(&v, mData + mOffset, sizeof v);
        mOffset += sizeof v;
        return littleEndian(v);
    }

    const uint8_t* mData;
    size_t mLength;
    size_t mOffset = 0;
    bool mOk = true;
};

} // namespace machine::wire
