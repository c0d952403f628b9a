/*
 * Writes and reads the fields several messages share; each decoder reads its fields in exactly the
 * order its encoder writes them, so the two must change together.
 */
#include "Codec.h"

namespace machine::proto {

void encodeMatching(wire::Writer& w, const Matching& matching)
{
    w.string(matching.name);
    w.string(matching.className);
}

Matching decodeMatching(wire::Reader& r)
{
    Matching m;
    m.name = r.string(kMaxTextBytes);
    m.className = r.string(kMaxTextBytes);
    return m;
}

void encodeExtension(wire::Writer& w, const ExtensionRecord& record)
{
    w.string(record.identifier);
    w.string(record.bundleShortVersion);
    w.string(record.bundleVersion);
    w.string(record.path);
    // Each flag takes one byte, and the decoder reads any nonzero byte as true.
    w.u8(record.isEnabled);
    w.u8(record.isAwaitingUserApproval);
    w.u8(record.isUninstalling);
}

ExtensionRecord decodeExtension(wire::Reader& r)
{
    ExtensionRecord e;
    e.identifier = r.string(kMaxTextBytes);
    e.bundleShortVersion = r.string(kMaxTextBytes);
    e.bundleVersion = r.string(kMaxTextBytes);
    e.path = r.string(kMaxTextBytes);
    e.isEnabled = r.u8() != 0;
    e.isAwaitingUserApproval = r.u8() != 0;
    e.isUninstalling = r.u8() != 0;
    return e;
}

void encodeIds(wire::Writer& w, const std::vector<uint64_t>& ids)
{
    w.u32(static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids)
        w.u64(id);
}

std::vector<uint64_t> decodeIds(wire::Reader& r)
{
    std::vector<uint64_t> ids;
    // Eight is the number of bytes one id takes on the wire, and the loop also stops once the
    // reader fails, so a short payload yields fewer ids.
    uint32_t n = r.count(8);
    for (uint32_t i = 0; i < n && r.ok(); ++i)
        ids.push_back(r.u64());
    return ids;
}

uint32_t peekRequestId(const uint8_t* data, size_t length)
{
    // The header is magic at bytes 0-3, version at 4-5, type at 6-7 and the request id at 8-11, so
    // fewer than 12 bytes cannot hold it.
    if (length < 12)
        return 0;
    wire::Reader r(data + 8, 4);
    return r.u32();
}

} // namespace machine::proto
