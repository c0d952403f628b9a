/*
 * Builds and checks packet headers: startMessage writes a 16-byte header with zeros in its last
 * two words, the caller appends the payload, and finishMessage overwrites those zeros once the
 * length is known, while decodeMessage checks a received packet against its header.
 */
#include "Messages.h"

#include "Wire.h"

namespace machine::proto {

namespace {
// Where the header keeps the fields finishMessage fills in.
constexpr size_t kRequestIdOffset = 8;
// Magic (4 bytes), version (2) and type (2) put the request id at 8, and the payload length
// follows at 12, ending at kHeaderBytes.
constexpr size_t kPayloadLengthOffset = 12;
} // namespace

void startMessage(wire::Writer& w, MsgType type)
{
    w.u32(kMagic);
    w.u16(kProtocolVersion);
    w.u16(static_cast<uint16_t>(type));
    w.u32(0); // the request id and
    w.u32(0); // the payload length, once known
}

void finishMessage(wire::Writer& w, uint32_t requestId)
{
    w.u32At(kRequestIdOffset, requestId);
    // Must run after the whole payload is written: a 20-byte payload leaves the writer at 36
    // bytes, so 20 is stored.
    w.u32At(kPayloadLengthOffset, static_cast<uint32_t>(w.size() - kHeaderBytes));
}

std::vector<uint8_t> encodeMessage(MsgType type, uint32_t requestId, std::span<const uint8_t> payload)
{
    wire::Writer w;
    startMessage(w, type);
    w.raw(payload.data(), payload.size());
    finishMessage(w, requestId);
    return w.take();
}

bool decodeMessage(const uint8_t* data, size_t length, MessageView& out)
{
    if (length < kHeaderBytes || length > kMaxMessageBytes)
        return false;
    wire::Reader r(data, kHeaderBytes);
    out.header.magic = r.u32();
    out.header.version = r.u16();
    out.header.type = r.u16();
    out.header.requestId = r.u32();
    out.header.payloadBytes = r.u32();
    if (!r.ok() || out.header.magic != kMagic || out.header.version != kProtocolVersion)
        return false;
    if (out.header.payloadBytes != length - kHeaderBytes)
        return false;
    out.payload = std::span<const uint8_t>(data + kHeaderBytes, length - kHeaderBytes);
    return true;
}

bool decodeMessage(const uint8_t* data, size_t length, Message& out)
{
    MessageView view;
    if (!decodeMessage(data, length, view))
        return false;
    // The view points into `data`; this overload copies its payload so the message outlives the
    // packet.
    out = Message(view);
    return true;
}

} // namespace machine::proto
