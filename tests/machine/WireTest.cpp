// The wire format byte for byte: each field at its width, little-endian, byte
// strings after their length; a writer that writes into kept storage holds
// each message's own bytes only; a reader reads byte strings in place and
// fails for good on anything short or over its limit; a packet written in
// one pass is the header and payload that the other end decodes.
#include "Messages.h"
#include "Wire.h"

#include <gtest/gtest.h>

#include <functional>

using machine::wire::Reader;
using machine::wire::Writer;

namespace {

struct FieldCase {
    const char* name;
    std::function<void(Writer&)> write;
    std::vector<uint8_t> bytes;
};

} // namespace

TEST(Wire, FieldsAreWrittenLittleEndianAtTheirWidth)
{
    const uint8_t text[] = { 'a', 'b', 'c' };
    const FieldCase cases[] = {
        { "u8", [](Writer& w) { w.u8(0xA5); }, { 0xA5 } },
        { "u16", [](Writer& w) { w.u16(0x1234); }, { 0x34, 0x12 } },
        { "u32", [](Writer& w) { w.u32(0x12345678); }, { 0x78, 0x56, 0x34, 0x12 } },
        { "u64", [](Writer& w) { w.u64(0x0102030405060708); }, { 8, 7, 6, 5, 4, 3, 2, 1 } },
        { "i64", [](Writer& w) { w.i64(-2); }, { 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } },
        { "bytes", [&](Writer& w) { w.bytes(text, 3); }, { 3, 0, 0, 0, 'a', 'b', 'c' } },
        { "empty bytes", [](Writer& w) { w.bytes(nullptr, 0); }, { 0, 0, 0, 0 } },
        { "string", [](Writer& w) { w.string("hi"); }, { 2, 0, 0, 0, 'h', 'i' } },
        { "raw", [&](Writer& w) { w.raw(text, 3); }, { 'a', 'b', 'c' } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.u8(0xEE); // fields follow each other, wherever the last ended
        c.write(w);
        std::vector<uint8_t> expected { 0xEE };
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(w.take(), expected);
    }
}

TEST(Wire, AWriterIntoKeptStorageHoldsOnlyItsOwnMessage)
{
    std::vector<uint8_t> storage;
    {
        Writer first(storage);
        for (int i = 0; i < 1000; ++i) // more than the first room: the storage grows, keeping what was written
            first.u32(static_cast<uint32_t>(i));
        Reader r(first.data());
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(r.u32(), static_cast<uint32_t>(i));
    }
    const uint8_t* room = storage.data();
    Writer second(storage);
    second.u16(0xBEEF);
    EXPECT_EQ(std::vector<uint8_t>(second.data().begin(), second.data().end()), (std::vector<uint8_t> { 0xEF, 0xBE }));
    EXPECT_EQ(second.data().data(), room) << "the kept storage is written again, not another";
}

TEST(Wire, ByteStringsAreReadInPlaceAndWithinTheirLimit)
{
    Writer w;
    w.bytes(std::vector<uint8_t> { 1, 2, 3, 4 });
    w.u8(9);
    const std::vector<uint8_t> message = w.take();

    Reader inPlace(message);
    std::span<const uint8_t> bytes = inPlace.bytesInPlace(4);
    EXPECT_TRUE(inPlace.ok());
    EXPECT_EQ(bytes.data(), message.data() + 4);
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(inPlace.u8(), 9);
    EXPECT_TRUE(inPlace.atEnd());

    Reader overLimit(message);
    EXPECT_TRUE(overLimit.bytesInPlace(3).empty());
    EXPECT_FALSE(overLimit.ok());
    EXPECT_EQ(overLimit.u8(), 0) << "a failed reader stays failed";
    EXPECT_FALSE(overLimit.ok());

    Reader cut(message.data(), 6); // the length announces more than there is
    EXPECT_TRUE(cut.bytes().empty());
    EXPECT_FALSE(cut.ok());
}

TEST(Wire, ReadingPastTheEndFailsAtEveryWidth)
{
    const std::vector<uint8_t> seven(7, 0xFF);
    const std::function<void(Reader&)> reads[] = {
        [](Reader& r) { r.u64(); },
        [](Reader& r) {
            r.u32();
            r.u32();
        },
        [](Reader& r) {
            r.u16();
            r.u32();
            r.u16();
        },
        [](Reader& r) { r.string(); },
    };
    for (const auto& read : reads) {
        Reader r(seven);
        read(r);
        EXPECT_FALSE(r.ok());
    }
}

TEST(Messages, APacketWrittenInOnePassIsItsHeaderAndPayload)
{
    using namespace machine::proto;
    std::vector<uint8_t> storage;
    Writer w(storage);
    startMessage(w, MsgType::CallMethod);
    w.u32(0xCAFE);
    finishMessage(w, 0x01020304);
    const std::vector<uint8_t> expected { 'V', 'Q', 'X', 'M', 1, 0, 6, 0, 4, 3, 2, 1, 4, 0, 0, 0, 0xFE, 0xCA, 0, 0 };
    EXPECT_EQ(std::vector<uint8_t>(w.data().begin(), w.data().end()), expected);
    EXPECT_EQ(encodeMessage(MsgType::CallMethod, 0x01020304, std::vector<uint8_t> { 0xFE, 0xCA, 0, 0 }), expected);

    MessageView view;
    ASSERT_TRUE(decodeMessage(expected.data(), expected.size(), view));
    EXPECT_EQ(view.type(), MsgType::CallMethod);
    EXPECT_EQ(view.header.requestId, 0x01020304u);
    EXPECT_EQ(view.payload.data(), expected.data() + kHeaderBytes) << "the payload is read where it lies";
    EXPECT_EQ(view.payload.size(), 4u);
    EXPECT_FALSE(decodeMessage(expected.data(), expected.size() - 1, view)) << "a payload shorter than announced";
    std::vector<uint8_t> longer = expected;
    longer.push_back(0);
    EXPECT_FALSE(decodeMessage(longer.data(), longer.size(), view)) << "a payload longer than announced";
}
