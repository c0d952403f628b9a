// IOVMPageSize is the platform's page size, 4 KiB or 16 KiB depending on the
// machine: buffers start on a page and occupy whole pages of it, and a
// mapping cannot promise an alignment its range does not have.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/PageSize.h>
#include <DriverKitStandIn/SharedMemory.h>

namespace {

// Each instance runs with IOVMPageSize switched to its parameter and set back afterwards, so later
// tests see the size that was in effect before.
class PageSizeTest : public ::testing::TestWithParam<uint64_t> {
protected:
    // The ASSERT stops the test if SetPageSize refuses the parameter.
    void SetUp() override { ASSERT_TRUE(driverkit::SetPageSize(GetParam())); }
    void TearDown() override { driverkit::SetPageSize(mOriginal); }

    // Bytes of the memory's shared-memory file: what it really occupies.
    static uint64_t occupiedBytes(IOBufferMemoryDescriptor* buffer)
    {
        int fd = -1;
        uint64_t offset = 0, length = 0;
        EXPECT_EQ(driverkit::SharedMemoryHandle(buffer, &fd, &offset, &length), kIOReturnSuccess);
        struct stat st {};
        // The file's size counts the whole pages behind the buffer, not the asked capacity.
        EXPECT_EQ(fstat(fd, &st), 0);
        return uint64_t(st.st_size);
    }

private:
    // Initialised at construction, before SetUp changes the page size, so it holds the value
    // TearDown puts back.
    uint64_t mOriginal = IOVMPageSize;
};

} // namespace

TEST_P(PageSizeTest, BuffersStartOnAPageAndTakeWholePages)
{
    const uint64_t page = GetParam();
    EXPECT_EQ(IOVMPageSize, page);
    // Sizes below, at and just over one page, and just under three pages, so that both sides of
    // each rounding boundary are hit.
    for (uint64_t capacity : {uint64_t(1), uint64_t(336), page, page + 1, 3 * page - 1}) {
        IOBufferMemoryDescriptor* buffer = nullptr;
        // Alignment 0 asks for no extra alignment, yet the start must still be a page boundary.
        ASSERT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, capacity, 0, &buffer), kIOReturnSuccess);
        IOAddressSegment range {};
        ASSERT_EQ(buffer->GetAddressRange(&range), kIOReturnSuccess);
        EXPECT_EQ(range.address % page, 0u) << capacity << " bytes";
        // The reported length stays the asked capacity, not the rounded size.
        EXPECT_EQ(range.length, capacity);
        // Rounded up to whole pages: with 4096-byte pages, 1 byte occupies 4096, 4097 bytes occupy
        // 8192, and 3 * 4096 - 1 = 12287 bytes occupy 12288.
        EXPECT_EQ(occupiedBytes(buffer), (capacity + page - 1) / page * page) << capacity << " bytes";
        buffer->release();
    }
}

TEST_P(PageSizeTest, MappingAlignedToAPageOnlyWhereItsRangeStartsOnOne)
{
    const uint64_t page = GetParam();
    IOBufferMemoryDescriptor* buffer = nullptr;
    // Two pages aligned to a page, so offsets 0 and page start on page boundaries, while offset
    // 4096 starts on one only when page is 4096.
    ASSERT_EQ(IOBufferMemoryDescriptor::Create(0, 2 * page, IOVMPageSize, &buffer), kIOReturnSuccess);
    struct MapCase {
        uint64_t offset;
        uint64_t alignment;
        kern_return_t expected;
    };
    // With 16384-byte pages, base + 4096 is not a multiple of 16384, so asking for page alignment
    // there gives NotAligned; alignment 0 asks for none, and 3 is not a power of two.
    const MapCase cases[] = {
        {0, page, kIOReturnSuccess},
        {page, page, kIOReturnSuccess},
        {4096, 0, kIOReturnSuccess},
        {4096, page, page == 4096 ? kIOReturnSuccess : kIOReturnNotAligned},
        {0, 3, kIOReturnBadArgument},
    };
    for (const MapCase& c : cases) {
        IOMemoryMap* map = nullptr;
        EXPECT_EQ(buffer->CreateMapping(0, 0, c.offset, 16, c.alignment, &map), c.expected)
            << "offset " << c.offset << ", alignment " << c.alignment;
        // map is set only on success; with alignment 0 the address check always passes.
        if (map) {
            EXPECT_EQ(c.alignment ? map->GetAddress() % c.alignment : 0u, 0u);
            map->release();
        }
    }
    buffer->release();
}

// Runs the suite with 4096, 16384 and 65536 byte pages and names each instance by its size.
INSTANTIATE_TEST_SUITE_P(Pages, PageSizeTest, ::testing::Values(4096u, 16384u, 65536u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(PageSize, OnlyPowersOfTwoOfAtLeastAHostPageAreTaken)
{
    const uint64_t original = IOVMPageSize;
    // 0, 2048 (below a 4096-byte page), 12288 (three 4096-byte pages, not a power of two) and
    // 16385 are each refused, and each refusal leaves the page size unchanged.
    for (uint64_t refused : {uint64_t(0), uint64_t(2048), uint64_t(12288), uint64_t(16385)}) {
        EXPECT_FALSE(driverkit::SetPageSize(refused)) << refused;
        EXPECT_EQ(IOVMPageSize, original);
    }
}

TEST(PageSize, StartsAtTheEnvironmentsSizeOr4096)
{
    const char* fromEnvironment = std::getenv("VQX_PAGE_SIZE");
    // Base 0 in strtoull also accepts a 0x-prefixed value; without the variable the size starts at
    // 4096, which holds here because PageSizeTest instances put back the size they changed.
    EXPECT_EQ(IOVMPageSize, fromEnvironment ? std::strtoull(fromEnvironment, nullptr, 0) : 4096u);
}
