// DMA preparation told to split memory: as on the platform, PrepareForDMA
// fills as many segments as the memory takes (up to 32), whatever room the
// caller said it had; each segment is a bus range of its own that reaches
// exactly its part of the memory, and CompleteDMA removes them all.
#include <gtest/gtest.h>

#include <string>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/DMASegments.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "BusAddressTable.h"
#include "DmaCommandFixture.h"

namespace {

// One parameter row: the buffer size, the start offset, the length, the split passed to
// SetDMASegmentSplit and the segment count expected back.
struct SplitCase {
    const char* name;
    uint64_t bufferBytes;
    uint64_t offset;
    uint64_t length; // 0: to the end
    uint32_t split;
    uint32_t segments;
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DmaSegmentsTest : public DmaCommandFixture<::testing::TestWithParam<SplitCase>> {
protected:
    void TearDown() override
    {
        DmaCommandFixture::TearDown();
        // Puts the split back to 1 after each case, so later tests prepare unsplit memory.
        driverkit::SetDMASegmentSplit(1);
    }
};

} // namespace

TEST_P(DmaSegmentsTest, SegmentsCoverTheRangeInOrderEachOnItsOwnBusRange)
{
    const SplitCase& c = GetParam();
    IOBufferMemoryDescriptor* buffer = nullptr;
    ASSERT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, c.bufferBytes, 0, &buffer), kIOReturnSuccess);
    IOAddressSegment host {};
    buffer->GetAddressRange(&host);
    auto* bytes = reinterpret_cast<uint8_t*>(host.address);
    // i*7+1 gives neighbouring bytes different values (1, 8, 15, …), so the first and last byte
    // checks catch a segment shifted by even one byte.
    for (uint64_t i = 0; i < c.bufferBytes; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    // For UnevenRangeInsideABuffer this is 10 bytes at offset 4096. For Unsplit it is 1,572,864 −
    // 0, the whole buffer.
    const uint64_t length = c.length ? c.length : c.bufferBytes - c.offset;
    const size_t mappingsBefore = sim::BusAddressTable::instance().mappingCount();

    driverkit::SetDMASegmentSplit(c.split);
    // A 33rd entry holds a marker. If more than 32 segments were written, the marker would be
    // overwritten.
    IOAddressSegment segments[33] {};
    segments[32] = IOAddressSegment { 0xFEED, 0xFEED };
    uint32_t count = 1; // the room said is not what is filled
    ASSERT_EQ(command->PrepareForDMA(0, buffer, c.offset, c.length, nullptr, &count, segments), kIOReturnSuccess);
    ASSERT_EQ(count, c.segments);
    EXPECT_EQ(segments[32].address, 0xFEEDu) << "never more than 32 segments";

    uint64_t at = c.offset;
    for (uint32_t i = 0; i < count; ++i) {
        const IOAddressSegment& s = segments[i];
        ASSERT_GT(s.length, 0u);
        uint8_t first = 0, last = 0;
        // access returns false when the bus range is not mapped. Otherwise it hands the lambda the
        // memory behind the range.
        ASSERT_TRUE(sim::BusAddressTable::instance().access(s.address, s.length, [&](uint8_t* p) {
            first = p[0];
            last = p[s.length - 1];
        })) << "segment " << i;
        EXPECT_EQ(first, bytes[at]) << "segment " << i;
        EXPECT_EQ(last, bytes[at + s.length - 1]) << "segment " << i;
        // Asking for one byte past the segment must fail, so each mapping ends exactly where its
        // segment ends.
        EXPECT_FALSE(sim::BusAddressTable::instance().isMapped(s.address, s.length + 1))
            << "segment " << i << " does not run on into the next";
        at += s.length;
    }
    EXPECT_EQ(at, c.offset + length) << "the segments cover the range exactly";

    ASSERT_EQ(command->CompleteDMA(0), kIOReturnSuccess);
    // CompleteDMA must remove every mapping PrepareForDMA added, bringing the count back to its
    // earlier value.
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappingsBefore);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_FALSE(sim::BusAddressTable::instance().isMapped(segments[i].address, 1)) << "segment " << i;
    buffer->release();
}

// NeverMorePiecesThanBytes asks 32 pieces of 3 bytes and expects 3 one-byte segments.
// MoreThanThirtyTwoAskedGivesThirtyTwo caps 1000 at 32.
INSTANTIATE_TEST_SUITE_P(
    Splits, DmaSegmentsTest,
    ::testing::Values(SplitCase { "Unsplit", 1'572'864, 0, 0, 1, 1 },
                      SplitCase { "RingInFour", 1'572'864, 0, 0, 4, 4 },
                      SplitCase { "TableInThirtyTwo", 12'288, 0, 0, 32, 32 },
                      SplitCase { "MoreThanThirtyTwoAskedGivesThirtyTwo", 12'288, 0, 0, 1000, 32 },
                      SplitCase { "UnevenRangeInsideABuffer", 8192, 4096, 10, 4, 4 },
                      SplitCase { "NeverMorePiecesThanBytes", 4096, 0, 3, 32, 3 }),
    [](const auto& info) { return std::string(info.param.name); });
