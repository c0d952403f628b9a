// Where the machine sends what a client did not ask for at that moment:
// notifications and system-extension callbacks. A session is one.
#pragma once

#include "Messages.h"

#include <cstdint>
#include <span>

namespace machine {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual uint64_t sessionId() const = 0;
    // False when the client cannot be reached any more.
    virtual bool sendEvent(proto::MsgType type, std::span<const uint8_t> payload) = 0;
};

} // namespace machine
