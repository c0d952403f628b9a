// What a card slot of the machine holds, as the command line or the
// configuration file describes it: "16" or "8", optionally followed by
// comma-separated settings, e.g. "8,firmware=0x01000011,guid=0x00112233AABBCCDD".
//
//   firmware=N      firmware version word (BAR0 0x000)
//   board-ids=N     board-ids word (BAR0 0x00C)
//   device-id=N     PCI device id
//   guid=N          64-bit Thunderbolt tunnel endpoint GUID: the card sits
//                   behind a tunnel whose endpoint carries it
//   tunnel-model=N  the tunnel endpoint's device model id (default: the
//                   card's device id when a GUID is given)
#pragma once

#include "CardConfig.h"

#include <optional>
#include <string>

namespace machine {

struct CardSpec {
    vcard::CardConfig config;
    std::string text; // as given, for listings
};

// Nothing, with `error` set, when the text is not a valid spec.
std::optional<CardSpec> parseCardSpec(const std::string& text, std::string* error);

// An unsigned number in C notation (decimal, 0x hex, 0 octal) up to `max`;
// false for anything else, a sign included.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* out);

} // namespace machine
