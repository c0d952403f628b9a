// Stand-in only: how often code relied on a queue running a synchronous
// dispatch onto itself inline. The platform's documentation leaves that to its
// runtime; a driver that calls its worker directly when it is already on the
// queue (IODispatchQueue::OnQueue) does not need it.
#pragma once

#include <cstdint>

namespace driverkit {

// IODispatchQueue::DispatchSync calls issued from a block of the queue they
// target, in the whole process since it started.
uint64_t selfDispatchCount();

} // namespace driverkit
