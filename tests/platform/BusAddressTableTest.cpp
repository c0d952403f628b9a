/*
 * Checks the single shared bus address table, which hands host buffers bus addresses at or above 4
 * GiB in rising, non-overlapping ranges. Lookups through access and isMapped succeed only when the
 * whole range lies inside one mapping. A range that has been unmapped is never handed out again.
 * Each test unmaps what it maps, because the table outlives every test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "BusAddressTable.h"

namespace {

sim::BusAddressTable& table() { return sim::BusAddressTable::instance(); }

TEST(BusAddressTableTest, MappingsGetDisjointRangesAboveFourGiB)
{
    std::vector<uint8_t> a(5000), b(4096), c(1);
    uint64_t busA = table().map(a.data(), a.size());
    uint64_t busB = table().map(b.data(), b.size());
    uint64_t busC = table().map(c.data(), c.size());
    EXPECT_GE(busA, 0x1'0000'0000ull);
    EXPECT_GE(busB, busA + a.size());
    EXPECT_GE(busC, busB + b.size());

    // Each range reaches its own host memory, and no access runs from one
    // mapping into the next.
    uint8_t* seen = nullptr;
    EXPECT_TRUE(table().access(busB + 10, 1, [&](uint8_t* p) { seen = p; }));
    EXPECT_EQ(seen, b.data() + 10);
    EXPECT_TRUE(table().isMapped(busA, a.size()));
    EXPECT_FALSE(table().isMapped(busA, a.size() + 1));
    // The end of a mapping is exclusive: busA + 5000 is the first unmapped byte.
    EXPECT_FALSE(table().isMapped(busA + a.size(), 1));
    // A two-byte range straddling the start of B is refused even though its second byte is mapped.
    EXPECT_FALSE(table().isMapped(busB - 1, 2));
    EXPECT_FALSE(table().isMapped(busA - 1, 1));

    for (uint64_t bus : { busA, busB, busC })
        EXPECT_TRUE(table().unmap(bus));
}

TEST(BusAddressTableTest, RangesAreNeverReusedAfterUnmap)
{
    std::vector<uint8_t> a(4096), b(4096);
    uint64_t first = table().map(a.data(), a.size());
    ASSERT_TRUE(table().unmap(first));
    // A second unmap of the same address fails instead of succeeding quietly.
    EXPECT_FALSE(table().unmap(first)) << "only once";
    EXPECT_FALSE(table().isMapped(first, 1));

    uint64_t second = table().map(b.data(), b.size());
    EXPECT_NE(second, first);
    EXPECT_FALSE(table().isMapped(first, 1)) << "the old range stays dead";
    bool ran = false;
    EXPECT_FALSE(table().access(first, 1, [&](uint8_t*) { ran = true; }));
    EXPECT_FALSE(ran);
    table().unmap(second);
}

TEST(BusAddressTableTest, AccessLengthOverflowIsRefused)
{
    std::vector<uint8_t> a(64);
    uint64_t bus = table().map(a.data(), a.size());
    // bus + 8 + ~0 wraps past 2^64, and the table refuses the range rather than checking a
    // wrapped, small end.
    EXPECT_FALSE(table().isMapped(bus + 8, ~0ull));
    EXPECT_FALSE(table().isMapped(~0ull, 2));
    table().unmap(bus);
}

} // namespace
