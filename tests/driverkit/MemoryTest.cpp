// Buffer memory (zero-filled, shared with another mapping of its file),
// mappings, and DMA preparation on the simulated IOMMU.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/Runtime.h>
#include <DriverKitStandIn/SharedMemory.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "BusAddressTable.h"
#include "DmaCommandFixture.h"

namespace {

// 1.5 MiB is 384 pages of 4096 bytes, big enough that getting back a single contiguous bus segment
// shows the IOMMU maps many pages as one range.
constexpr uint64_t kRingBytes = 1'572'864; // 1.5 MiB

// Creates a buffer of the given size aligned to IOVMPageSize; a failed Create is recorded as a
// non-fatal failure and null comes back, so callers that use the result without a check rely on
// Create succeeding.
IOBufferMemoryDescriptor* makeBuffer(uint64_t bytes, uint64_t direction = kIOMemoryDirectionOut)
{
    IOBufferMemoryDescriptor* buffer = nullptr;
    EXPECT_EQ(IOBufferMemoryDescriptor::Create(direction, bytes, IOVMPageSize, &buffer), kIOReturnSuccess);
    return buffer;
}

using DmaTest = DmaCommandFixture<>;

} // namespace

TEST(BufferMemory, ZeroFilledAlignedAndSharedThroughItsFile)
{
    IOBufferMemoryDescriptor* buffer = makeBuffer(336);
    ASSERT_NE(buffer, nullptr);
    IOAddressSegment range {};
    ASSERT_EQ(buffer->GetAddressRange(&range), kIOReturnSuccess);
    EXPECT_EQ(range.length, 336u);
    // makeBuffer asks for IOVMPageSize alignment, so the start is a page boundary even though 336
    // bytes is less than a page.
    EXPECT_EQ(range.address % IOVMPageSize, 0u);
    auto* bytes = reinterpret_cast<uint8_t*>(range.address);
    // New memory must read as zero over the whole asked length; the first mismatching index is
    // printed.
    for (size_t i = 0; i < 336; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;

    int fd = -1;
    // offset starts at 1 so that the expected 0 can only come from SharedMemoryHandle writing it.
    uint64_t offset = 1, length = 0;
    ASSERT_EQ(driverkit::SharedMemoryHandle(buffer, &fd, &offset, &length), kIOReturnSuccess);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 336u);
    // A second, independent MAP_SHARED view of the buffer's file: writes made through either view
    // must appear in the other, as the checks in both directions below show.
    void* other = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    ASSERT_NE(other, MAP_FAILED);
    bytes[100] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(other)[100], 0x5A);
    static_cast<uint8_t*>(other)[200] = 0xA5;
    EXPECT_EQ(bytes[200], 0xA5);
    munmap(other, length);
    buffer->release();
}

TEST(BufferMemory, LengthIsBoundedByTheCapacity)
{
    IOBufferMemoryDescriptor* buffer = makeBuffer(4096);
    // Shrinking to 32 bytes within the 4096-byte capacity is allowed, and GetLength then reports
    // 32.
    EXPECT_EQ(buffer->SetLength(32), kIOReturnSuccess);
    uint64_t length = 0;
    buffer->GetLength(&length);
    EXPECT_EQ(length, 32u);
    // 4097 is one byte past the capacity, so it is refused.
    EXPECT_NE(buffer->SetLength(4097), kIOReturnSuccess);
    buffer->release();

    IOBufferMemoryDescriptor* none = nullptr;
    // A zero-byte buffer is refused.
    EXPECT_EQ(IOBufferMemoryDescriptor::Create(0, 0, 0, &none), kIOReturnBadArgument);
    // An alignment of 3, which is not a power of two, is refused even with a valid size.
    EXPECT_EQ(IOBufferMemoryDescriptor::Create(0, 64, 3, &none), kIOReturnBadArgument);
}

TEST(BufferMemory, LargeAlignmentIsHonoured)
{
    IOBufferMemoryDescriptor* buffer = nullptr;
    // Alignment larger than any page size used here; even a 100-byte buffer starts on a 65536
    // boundary.
    ASSERT_EQ(IOBufferMemoryDescriptor::Create(0, 100, 65536, &buffer), kIOReturnSuccess);
    IOAddressSegment range {};
    buffer->GetAddressRange(&range);
    EXPECT_EQ(range.address % 65536, 0u);
    buffer->release();
}

TEST(BufferMemory, MappingCoversTheAskedRangeAndKeepsTheMemory)
{
    IOBufferMemoryDescriptor* buffer = makeBuffer(8192);
    IOAddressSegment range {};
    buffer->GetAddressRange(&range);

    IOMemoryMap* whole = nullptr;
    // Offset 0 and length 0 map the whole buffer: the map starts at the buffer's own address and
    // spans all 8192 bytes, so it is the same memory.
    ASSERT_EQ(buffer->CreateMapping(0, 0, 0, 0, 0, &whole), kIOReturnSuccess);
    EXPECT_EQ(whole->GetAddress(), range.address);
    EXPECT_EQ(whole->GetLength(), 8192u);

    IOMemoryMap* part = nullptr;
    // Offset 4096 and length 16: the map's address is the buffer's address plus the offset.
    ASSERT_EQ(buffer->CreateMapping(0, 0, 4096, 16, 0, &part), kIOReturnSuccess);
    EXPECT_EQ(part->GetAddress(), range.address + 4096);
    EXPECT_EQ(part->GetOffset(), 4096u);
    EXPECT_EQ(part->GetLength(), 16u);

    IOMemoryMap* beyond = nullptr;
    // 8000 + 500 = 8500 runs past the 8192-byte buffer, so nothing is mapped.
    EXPECT_EQ(buffer->CreateMapping(0, 0, 8000, 500, 0, &beyond), kIOReturnBadArgument);

    buffer->release(); // the maps keep the memory
    // This write after the buffer's release is only valid because the whole map holds its own
    // reference to the memory.
    reinterpret_cast<uint8_t*>(whole->GetAddress())[8191] = 1;
    whole->release();
    part->release();
}

TEST_F(DmaTest, OneSegmentAboveFourGigabytesForTheWholeRing)
{
    IOBufferMemoryDescriptor* ring = makeBuffer(kRingBytes);
    uint64_t flags = 0;
    uint32_t count = 1;
    IOAddressSegment segment {};
    // Offset 0 and length 0 prepare the whole buffer; count goes in as room for one segment and
    // comes back as the number filled, and flags comes back as the direction.
    ASSERT_EQ(command->PrepareForDMA(0, ring, 0, 0, &flags, &count, &segment), kIOReturnSuccess);
    EXPECT_EQ(count, 1u);
    // Bus addresses handed out by the simulated IOMMU lie at or above 4 GiB.
    EXPECT_GE(segment.address, 0x1'0000'0000ull);
    EXPECT_EQ(segment.length, kRingBytes);
    // flags reports the direction the buffer was created with, the default Out from makeBuffer.
    EXPECT_EQ(flags, uint64_t(kIOMemoryDirectionOut));

    // The device reaches the ring's bytes, end to end, through the bus address.
    IOAddressSegment host {};
    ring->GetAddressRange(&host);
    reinterpret_cast<uint8_t*>(host.address)[kRingBytes - 1] = 0x77;
    uint8_t seen = 0;
    EXPECT_TRUE(sim::BusAddressTable::instance().access(segment.address + kRingBytes - 1, 1,
                                                        [&](uint8_t* p) { seen = *p; }));
    EXPECT_EQ(seen, 0x77);
    // The mapping ends exactly at the ring's length: a range one byte longer is not fully mapped.
    EXPECT_FALSE(sim::BusAddressTable::instance().isMapped(segment.address, kRingBytes + 1));

    // CompleteDMA removes the bus mapping; a second call with nothing prepared returns NotReady.
    ASSERT_EQ(command->CompleteDMA(0), kIOReturnSuccess);
    EXPECT_FALSE(sim::BusAddressTable::instance().isMapped(segment.address, 1));
    EXPECT_EQ(command->CompleteDMA(0), kIOReturnNotReady);
    ring->release();
}

TEST_F(DmaTest, SecondPrepareBeforeCompleteFails)
{
    IOBufferMemoryDescriptor* a = makeBuffer(4096);
    IOBufferMemoryDescriptor* b = makeBuffer(4096);
    uint32_t count = 1;
    IOAddressSegment segment {};
    // flags may be null when the caller does not need the direction.
    ASSERT_EQ(command->PrepareForDMA(0, a, 0, 0, nullptr, &count, &segment), kIOReturnSuccess);
    size_t mappings = sim::BusAddressTable::instance().mappingCount();
    // count is in and out and may have been rewritten by the first call, so it is set back to room
    // for one segment.
    count = 1;
    IOAddressSegment other {};
    // A command holds one preparation at a time: b is refused with Busy until a is completed.
    EXPECT_EQ(command->PrepareForDMA(0, b, 0, 0, nullptr, &count, &other), kIOReturnBusy);
    // The refused call adds no bus mapping and leaves all 4096 bytes of a's mapping in place.
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappings);
    EXPECT_TRUE(sim::BusAddressTable::instance().isMapped(segment.address, 4096));
    command->CompleteDMA(0);
    a->release();
    b->release();
}

TEST_F(DmaTest, PartOfABufferAndBadRanges)
{
    IOBufferMemoryDescriptor* buffer = makeBuffer(8192);
    uint32_t count = 1;
    IOAddressSegment segment {};
    // Offset 4096 and length 100 prepare only that slice; the segment's first bus byte is host
    // byte 4096, as writing 9 there and reading it back shows.
    ASSERT_EQ(command->PrepareForDMA(0, buffer, 4096, 100, nullptr, &count, &segment), kIOReturnSuccess);
    EXPECT_EQ(segment.length, 100u);
    IOAddressSegment host {};
    buffer->GetAddressRange(&host);
    reinterpret_cast<uint8_t*>(host.address)[4096] = 9;
    uint8_t seen = 0;
    sim::BusAddressTable::instance().access(segment.address, 1, [&](uint8_t* p) { seen = *p; });
    EXPECT_EQ(seen, 9);
    command->CompleteDMA(0);

    count = 1;
    // 8000 + 500 passes the 8192-byte end.
    EXPECT_EQ(command->PrepareForDMA(0, buffer, 8000, 500, nullptr, &count, &segment), kIOReturnBadArgument);
    count = 0;
    // With count 0 there is no room for even one segment, so a valid whole-buffer prepare is still
    // refused.
    EXPECT_EQ(command->PrepareForDMA(0, buffer, 0, 0, nullptr, &count, &segment), kIOReturnBadArgument);
    buffer->release();
}

TEST_F(DmaTest, PreparedCommandKeepsTheMemoryAndReleasingItCompletes)
{
    IOBufferMemoryDescriptor* buffer = makeBuffer(4096);
    uint32_t count = 1;
    IOAddressSegment segment {};
    ASSERT_EQ(command->PrepareForDMA(0, buffer, 0, 0, nullptr, &count, &segment), kIOReturnSuccess);
    buffer->release(); // the command still holds it
    // The device can still write the last byte after the buffer's release because the prepared
    // command keeps its own reference.
    EXPECT_TRUE(sim::BusAddressTable::instance().access(segment.address, 4096, [](uint8_t* p) { p[4095] = 1; }));

    // Releasing a command that is still prepared completes it, so the bus address goes away
    // without an explicit CompleteDMA; OSSafeReleaseNULL also sets command to null.
    OSSafeReleaseNULL(command);
    EXPECT_FALSE(sim::BusAddressTable::instance().isMapped(segment.address, 1));
}
