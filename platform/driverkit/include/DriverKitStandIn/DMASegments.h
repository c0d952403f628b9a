// Stand-in only: how many segments a DMA preparation hands out. On the
// platform, IODMACommand::PrepareForDMA may describe memory in several
// segments (up to 32). The stand-in gives one segment unless told to split:
// then every prepared range comes in up to `segments` pieces of equal length
// (the last may be shorter; at most 32, never more than it has bytes), each
// at a bus range of its own, so a driver can be tried against memory that is
// not contiguous for the device.
#pragma once

#include <cstdint>

namespace driverkit {

// 0 or 1: one segment per preparation (the start-up setting).
void SetDMASegmentSplit(uint32_t segments);
uint32_t DMASegmentSplit();

} // namespace driverkit
