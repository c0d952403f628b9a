// The descriptor tables that give the card the rings, byte for byte, and the
// BAR0 table registers written when the group is armed.
#include <cstring>

#include "BusAddressTable.h"
#include "RegisterSequence.h"
#include "StreamingFixture.h"

using namespace seq;

namespace {

// Copies one descriptor out of a table by byte offset, 32 bytes per slot, so the read does not
// depend on the table's alignment. Index 383 starts at byte 12,256, the last slot of a 12,288-byte
// table.
XDMADescriptor descriptorAt(const uint8_t* table, uint32_t index)
{
    XDMADescriptor d{};
    std::memcpy(&d, table + 32 * size_t(index), sizeof d);
    return d;
}

// Joins the high and low 32-bit halves into one 64-bit bus address; hi 0x1 with lo 0x2000 gives
// 0x100002000.
uint64_t sourceOf(const XDMADescriptor& d) { return uint64_t(d.srcAddrHi) << 32 | d.srcAddrLo; }
uint64_t destinationOf(const XDMADescriptor& d) { return uint64_t(d.dstAddrHi) << 32 | d.dstAddrLo; }

// One rate and firmware pairing, with the frames per transfer and descriptor count the preparation
// is expected to produce; frames times descriptors is 12,288 in every case.
struct TableCase {
    const char* name;
    uint32_t rate;
    uint32_t firmware;
    uint32_t frames;
    uint32_t descriptors;
};

class DescriptorTableTest : public StreamingFixture, public ::testing::WithParamInterface<TableCase> {
protected:
    // Changes the rate only when it differs from 44100, which the test takes as the rate after
    // start. The ASSERT in this void helper returns only from the helper, so the caller keeps
    // running after a refused rate change.
    void startAt(uint32_t rate, uint32_t firmware)
    {
        vcard::CardConfig config;
        config.firmwareVersion = firmware;
        start(config);
        if (rate != 44100) {
            ASSERT_EQ(driver()->setSampleRate(rate), kIOReturnSuccess);
        }
    }
    IOReturn prepare()
    {
        // Starts as an error so that a block that never ran reads as a failed preparation.
        IOReturn result = kIOReturnError;
        onDriverQueue([&] { result = engine()->PrepareBuffersForDMA(); });
        return result;
    }
    std::vector<vcard::RegisterAccess> tableRegisterWrites()
    {
        return barAccesses([](const vcard::RegisterAccess& a) {
            // Keeps the BAR0 writes from 0x210 through 0x228: table address low, address high and
            // count for each direction.
            return a.write && a.bar == 0 && a.offset >= 0x210 && a.offset <= 0x228;
        });
    }
};

TEST_P(DescriptorTableTest, EveryTransferHasItsOwnDescriptor)
{
    const TableCase& c = GetParam();
    startAt(c.rate, c.firmware);
    // Clearing first leaves only the preparation's own writes for the register check at the end.
    card().clearAccesses();
    ASSERT_EQ(prepare(), kIOReturnSuccess);

    VQX_MondoEngine* e = engine();
    const uint64_t h2cRing = e->mSegments[VQX_MondoEngine::kH2CRing].address;
    const uint64_t c2hRing = e->mSegments[VQX_MondoEngine::kC2HRing].address;
    const uint64_t writeBack = e->mWriteBackBusAddress;
    // The ring sizes are 12,288 frames times 128 bytes (1,572,864) for host-to-card and times 64
    // bytes (786,432) for card-to-host.
    ASSERT_TRUE(sim::BusAddressTable::instance().isMapped(h2cRing, 1'572'864));
    ASSERT_TRUE(sim::BusAddressTable::instance().isMapped(c2hRing, 786'432));
    ASSERT_TRUE(sim::BusAddressTable::instance().isMapped(writeBack, 32));

    // Each transfer's slice is frames times the per-frame byte count; at 32 frames that is 4096
    // bytes out and 2048 bytes in.
    const uint32_t h2cSlice = c.frames * 128;
    const uint32_t c2hSlice = c.frames * 64;
    for (uint32_t i = 0; i < c.descriptors; ++i) {
        SCOPED_TRACE(i);
        // Host-to-card descriptors read successive ring slices and have no destination.
        // Card-to-host descriptors all take their source from the one write-back buffer and fill
        // successive ring slices. Neither chains to a next descriptor.
        const XDMADescriptor h = descriptorAt(e->mH2CTableAddress, i);
        EXPECT_EQ(h.control, 0xAD4B0003u);
        EXPECT_EQ(h.length, h2cSlice);
        EXPECT_EQ(sourceOf(h), h2cRing + uint64_t(i) * h2cSlice);
        EXPECT_EQ(destinationOf(h), 0u);
        EXPECT_EQ(h.nextDescriptor, 0u);

        const XDMADescriptor d = descriptorAt(e->mC2HTableAddress, i);
        EXPECT_EQ(d.control, 0xAD4B0003u);
        EXPECT_EQ(d.length, c2hSlice);
        EXPECT_EQ(sourceOf(d), writeBack);
        EXPECT_EQ(destinationOf(d), c2hRing + uint64_t(i) * c2hSlice);
        EXPECT_EQ(d.nextDescriptor, 0u);
        // Stops at the first bad index so that a wrong layout reports one trace instead of
        // hundreds.
        if (HasFailure()) {
            return;
        }
    }
    // Nothing is written past the last descriptor.
    for (const uint8_t* table : {e->mH2CTableAddress, e->mC2HTableAddress}) {
        // With 384 descriptors the 12,288-byte table is full and this loop checks nothing; with 96
        // it checks bytes 3072 to 12,287.
        for (size_t byte = 32 * size_t(c.descriptors); byte < 12288; ++byte) {
            ASSERT_EQ(table[byte], 0) << "byte " << byte;
        }
    }

    EXPECT_EQ(controlBlock()->h2cDescriptorCount, c.descriptors);
    EXPECT_EQ(controlBlock()->c2hDescriptorCount, c.descriptors);
    EXPECT_EQ(controlBlock()->h2cCurrentIndex, 0u);
    EXPECT_EQ(controlBlock()->c2hCurrentIndex, 0u);
    EXPECT_EQ(e->mArmed, 1u);

    const uint64_t h2cTable = e->mSegments[VQX_MondoEngine::kH2CTable].address;
    const uint64_t c2hTable = e->mSegments[VQX_MondoEngine::kC2HTable].address;
    // The vector compare checks order as well as values: low, high and count for host-to-card,
    // then for card-to-host. Nothing is written at 0x21C.
    EXPECT_EQ(describe(tableRegisterWrites()),
              (std::vector<std::string>{W(0, 0x210, uint32_t(h2cTable)), W(0, 0x214, uint32_t(h2cTable >> 32)),
                                        W(0, 0x218, c.descriptors), W(0, 0x220, uint32_t(c2hTable)),
                                        W(0, 0x224, uint32_t(c2hTable >> 32)), W(0, 0x228, c.descriptors)}));
}

// Firmware 0x01000012 with 176400 is expected to give 64 frames, and the other two cases give 32
// and 128.
INSTANTIATE_TEST_SUITE_P(FramesPerTransfer, DescriptorTableTest,
                         ::testing::Values(TableCase{"frames32", 44100, 0x01000013, 32, 384},
                                           TableCase{"frames64", 176400, 0x01000012, 64, 192},
                                           TableCase{"frames128", 192000, 0x01000013, 128, 96}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DescriptorTableTest, LastDescriptorsAt32FramesEndTheirRings)
{
    startAt(44100, 0x01000013);
    ASSERT_EQ(prepare(), kIOReturnSuccess);
    VQX_MondoEngine* e = engine();
    // 383 times 2048 is 784,384, and adding 2048 reaches 786,432, the end of the ring. 383 times
    // 4096 is 1,568,768, which ends at 1,572,864 in the same way.
    const XDMADescriptor d = descriptorAt(e->mC2HTableAddress, 383);
    EXPECT_EQ(d.length, 2048u);
    EXPECT_EQ(destinationOf(d), e->mSegments[VQX_MondoEngine::kC2HRing].address + 784'384);
    const XDMADescriptor h = descriptorAt(e->mH2CTableAddress, 383);
    EXPECT_EQ(h.length, 4096u);
    EXPECT_EQ(sourceOf(h), e->mSegments[VQX_MondoEngine::kH2CRing].address + 1'568'768);
}

TEST_F(DescriptorTableTest, AnUnpreparedCardToHostRingLeavesTheCardWithoutTables)
{
    startAt(192000, 0x01000013);
    // With the card-to-host ring taken, preparation fails. The host-to-card table is still filled,
    // but the group is not armed and no table register is written.
    occupyRing(false);
    card().clearAccesses();
    EXPECT_EQ(prepare(), kIOReturnError);
    EXPECT_EQ(controlBlock()->h2cDescriptorCount, 96u) << "the host-to-card table was built";
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_TRUE(tableRegisterWrites().empty());
}

TEST_F(DescriptorTableTest, AnUnpreparedHostToCardRingLeavesTheCardWithoutTables)
{
    startAt(192000, 0x01000013);
    // With the host-to-card ring taken, the card-to-host table holds 96 descriptors and the
    // host-to-card table holds none. Nothing is armed or written.
    occupyRing(true);
    card().clearAccesses();
    EXPECT_EQ(prepare(), kIOReturnError);
    EXPECT_EQ(controlBlock()->c2hDescriptorCount, 96u) << "the card-to-host table is built first";
    EXPECT_EQ(controlBlock()->h2cDescriptorCount, 0u);
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_TRUE(tableRegisterWrites().empty());
}

TEST_F(DescriptorTableTest, CompletingTwiceCompletesNothingTheSecondTime)
{
    startAt(44100, 0x01000013);
    const size_t idle = sim::BusAddressTable::instance().mappingCount();
    ASSERT_EQ(prepare(), kIOReturnSuccess);
    // Preparation adds five bus mappings. The first completion removes all five; the second finds
    // nothing and still returns 0.
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), idle + 5);
    onDriverQueue([&] {
        EXPECT_EQ(engine()->CompleteBuffersFromDMA(), 0);
        EXPECT_EQ(engine()->CompleteBuffersFromDMA(), 0);
    });
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), idle);
    EXPECT_EQ(engine()->mH2CRingDMA, nullptr);
    EXPECT_NE(engine()->mH2CTableDMA, nullptr) << "the tables keep their DMA commands";
}

// An index equal to the ring's 384 transfers is out of range, and 383 is the last valid one. All
// ones in either register means the indices are unreadable. In every case the raw values are
// stored in the ControlBlock.
TEST_F(DescriptorTableTest, IndicesAreJudgedAgainstTheRing)
{
    startAt(44100, 0x01000013);
    ASSERT_EQ(prepare(), kIOReturnSuccess);
    const struct {
        uint32_t h2c, c2h;
        int result;
    } cases[] = {{5, 383, VQX_MondoEngine::kOK},
                 {5, 384, VQX_MondoEngine::kIndexOutOfRange},
                 {0xFFFFFFFF, 0, VQX_MondoEngine::kIndicesUnreadable},
                 {0, 0xFFFFFFFF, VQX_MondoEngine::kIndicesUnreadable}};
    for (const auto& c : cases) {
        card().injectCurrentIndex(vcard::IndexRegister::H2C, c.h2c, 1);
        card().injectCurrentIndex(vcard::IndexRegister::C2H, c.c2h, 1);
        int result = -1;
        onDriverQueue([&] { result = engine()->GetCurrentIndices(); });
        EXPECT_EQ(result, c.result) << c.h2c << "/" << c.c2h;
        EXPECT_EQ(controlBlock()->h2cCurrentIndex, c.h2c) << "the value read stays in the ControlBlock";
        EXPECT_EQ(controlBlock()->c2hCurrentIndex, c.c2h);
    }
}

} // namespace
