// Encoding of the composite fields that several messages share.
#pragma once

#include "Messages.h"
#include "Wire.h"

namespace machine::proto {

void encodeMatching(wire::Writer& w, const Matching& matching);
Matching decodeMatching(wire::Reader& r);

void encodeExtension(wire::Writer& w, const ExtensionRecord& record);
ExtensionRecord decodeExtension(wire::Reader& r);

void encodeIds(wire::Writer& w, const std::vector<uint64_t>& ids);
std::vector<uint64_t> decodeIds(wire::Reader& r);

// The request id of a packet whose header is at least partly readable, so a
// malformed request can still be answered; 0 otherwise.
uint32_t peekRequestId(const uint8_t* data, size_t length);

} // namespace machine::proto
