// Memory that the platform prepares for DMA in several segments. The driver
// gives the card one bus address per buffer, so it must offer room for every
// segment the platform may fill (32), and refuse split memory cleanly: an
// error, nothing left prepared, the card never told of the buffers. The
// stand-in is told to split every preparation; bring-up does not prepare DMA
// and still works.
#include <DriverKitStandIn/DMASegments.h>

#include <string>

#include "BusAddressTable.h"
#include "ClientTestSupport.h"

namespace {

class SplitDmaMemoryTest : public ClientFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        driverkit::SetDMASegmentSplit(GetParam());
        start();
    }
    void TearDown() override
    {
        ClientFixture::TearDown();
        driverkit::SetDMASegmentSplit(1);
    }

    static size_t mappings() { return sim::BusAddressTable::instance().mappingCount(); }
};

} // namespace

TEST_P(SplitDmaMemoryTest, StreamingStartIsRefusedAndLeavesNothingPrepared)
{
    ASSERT_NE(controlBlock(), nullptr) << "bring-up prepares no DMA and works";
    IOUserClient* client = openAudio();
    ASSERT_EQ(requestChannels(client, 2, 0), kIOReturnSuccess);
    const size_t before = mappings();
    card().clearAccesses();

    EXPECT_NE(driver()->retainStreaming(client), kIOReturnSuccess);

    EXPECT_EQ(mappings(), before) << "every segment prepared for the start was completed again";
    EXPECT_FALSE(ivars()->mRunning);
    EXPECT_EQ(engine()->mArmed, 0u);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_TRUE(barAccesses([](const vcard::RegisterAccess& a) {
                    return a.write && a.bar == 0 && a.offset >= 0x210 && a.offset <= 0x228;
                }).empty())
        << "the card never learns the tables";
    EXPECT_EQ(engine()->mFramesPerTransfer, 32u) << "the engine's own state is intact";

    // Once memory comes in one segment again, the held reference's next start works.
    driverkit::SetDMASegmentSplit(1);
    EXPECT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);
    EXPECT_EQ(driver()->retainStreaming(client), kIOReturnSuccess);
    EXPECT_TRUE(card().isStreaming());
}

TEST_P(SplitDmaMemoryTest, UpdateSectionIsRefusedAndNothingReachesTheCard)
{
    const std::vector<uint8_t> nvmBefore = card().nvmImage();
    const size_t before = mappings();
    IOUserClient* client = openUpdate();
    ASSERT_NE(client, nullptr);
    call(client, method_StartUpdate);
    EXPECT_EQ(mappings(), before) << "no buffer stays prepared in pieces";
    card().clearAccesses();

    driverkit::MethodCall section;
    section.structureInput.assign(kUpdateSectionSize, 0x3C);
    EXPECT_NE(callMethod(client, method_TransferUpdateSection, section), kIOReturnSuccess);
    advanceTicks(1'000'000);

    EXPECT_TRUE(barWrites(1).empty()) << "no XDMA channel was started";
    EXPECT_EQ(card().nvmImage(), nvmBefore);
    EXPECT_TRUE(card().faults().empty());
    EXPECT_EQ(call(client, method_StopUpdate), kIOReturnSuccess);
    EXPECT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(mappings(), before);
}

INSTANTIATE_TEST_SUITE_P(Segments, SplitDmaMemoryTest, ::testing::Values(2u, 32u),
                         [](const auto& info) { return std::to_string(info.param) + "Segments"; });
