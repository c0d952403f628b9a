#include "Messages.h"

#include "Wire.h"

namespace machine::proto {

std::vector<uint8_t> encodeMessage(MsgType type, uint32_t requestId, const std::vector<uint8_t>& payload)
{
    wire::Writer w;
    w.u32(kMagic);
    w.u16(kProtocolVersion);
    w.u16(static_cast<uint16_t>(type));
    w.u32(requestId);
    w.u32(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> packet = w.take();
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

bool decodeMessage(const uint8_t* data, size_t length, Message& out)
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
    out.payload.assign(data + kHeaderBytes, data + length);
    return true;
}

} // namespace machine::proto
