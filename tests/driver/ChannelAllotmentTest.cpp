// Channel allotment among audio clients (selector 11), its published count,
// and the circuit selection of a client's channels (selector 22).
#include "ClientTestSupport.h"

namespace {

class ChannelAllotment : public ClientFixture {
protected:
    // Walks every hardware channel in the driver's owner table, so the result comes out in
    // ascending order; it is empty when the client owns nothing.
    std::vector<unsigned> ownedBy(IOUserClient* client)
    {
        std::vector<unsigned> channels;
        for (unsigned ch = 0; ch < kHardwareChannels; ++ch) {
            if (ivars()->mChannelOwner[ch] == client) {
                channels.push_back(ch);
            }
        }
        return channels;
    }
    // The free-channel count is kept in three places: the driver's ivar, the shared control block
    // and the published property. A grant or release must update all three together.
    void expectAvailable(uint64_t count)
    {
        EXPECT_EQ(ivars()->mChannelsAvailable, count);
        EXPECT_EQ(controlBlock()->freeChannels, count);
        EXPECT_EQ(channelsAvailableProperty().first, count);
    }
    // Half-open, so range(4, 8) gives 4, 5, 6, 7, and the result is empty when `from` is not below
    // `to`.
    static std::vector<unsigned> range(unsigned from, unsigned to)
    {
        std::vector<unsigned> v;
        for (unsigned i = from; i < to; ++i) {
            v.push_back(i);
        }
        return v;
    }
};

// One card model and half its channel count; `name` becomes the suffix of the test name.
struct SplitCase {
    const char* name;
    vcard::CardConfig config;
    unsigned half;
};

class ChannelSplit : public ChannelAllotment, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ChannelSplit, TwoClientsSplitTheUnitAndAReleaseFreesTheFirstHalf)
{
    const SplitCase& c = GetParam();
    start(c.config);
    // 16 for the sixteen-channel model (half 8) and 8 for the eight-channel model (half 4).
    const unsigned all = 2 * c.half;
    // Straight after bring-up the property is 16 bits wide. After a grant it is republished as 64
    // bits wide.
    EXPECT_EQ(channelsAvailableProperty(), (std::pair<uint64_t, size_t>{all, 16})) << "as published by bring-up";

    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    // Asking from channel 0 gives the lowest free channels, so `a` gets 0 to half-1.
    ASSERT_EQ(requestChannels(a, c.half, 0), kIOReturnSuccess);
    EXPECT_EQ(ownedBy(a), range(0, c.half));
    expectAvailable(c.half);
    EXPECT_EQ(channelsAvailableProperty().second, 64u) << "a change publishes a 64-bit number";

    // `b` also asks from 0, but those channels are taken, so the scan carries on to half through
    // all-1.
    ASSERT_EQ(requestChannels(b, c.half, 0), kIOReturnSuccess);
    EXPECT_EQ(ownedBy(b), range(c.half, all));
    expectAvailable(0);
    const ClientRecord* recordB = recordOf(b);
    EXPECT_EQ(recordB->grantedChannels, c.half);
    EXPECT_EQ(recordB->channelsGranted, 1u);
    // channelMap[k] names the hardware channel behind the client's k-th channel; for Sixteen,
    // `b`'s entries are 8 through 15.
    for (unsigned k = 0; k < c.half; ++k) {
        EXPECT_EQ(recordB->channelMap[k], c.half + k);
    }

    // A count of 0 releases and grants nothing.
    ASSERT_EQ(requestChannels(a, 0, 0), kIOReturnSuccess);
    EXPECT_TRUE(ownedBy(a).empty());
    expectAvailable(c.half);
    const ClientRecord* recordA = recordOf(a);
    EXPECT_EQ(recordA->grantedChannels, 0u);
    // The zero-count request sets grantedChannels to 0 but leaves channelsGranted at 1.
    EXPECT_EQ(recordA->channelsGranted, 1u);

    // A third client now gets the first half back.
    IOUserClient* third = openAudio();
    // The scan always takes the lowest free channels, so the channels `a` released go to the new
    // client.
    ASSERT_EQ(requestChannels(third, c.half, 0), kIOReturnSuccess);
    EXPECT_EQ(ownedBy(third), range(0, c.half));
}

// The lambda turns each case's name into the instance suffix, such as
// Models/ChannelSplit.…/Sixteen.
INSTANTIATE_TEST_SUITE_P(Models, ChannelSplit,
                         ::testing::Values(SplitCase{"Sixteen", vcard::CardConfig::sixteenChannel(), 8},
                                           SplitCase{"Eight", vcard::CardConfig::eightChannel(), 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelAllotment, ARequestThatCannotBeMetChangesNothingButTheCallersOwnRelease)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(requestChannels(a, 12, 0), kIOReturnSuccess); // a: 0-11
    ASSERT_EQ(requestChannels(b, 2, 12), kIOReturnSuccess); // b: 12-13, 2 left free
    const ClientRecord* recordB = recordOf(b);

    // More than the free channels plus its own: b's own two count as free again, still too few.
    EXPECT_EQ(requestChannels(b, 5, 0), kIOReturnNoChannels);
    EXPECT_TRUE(ownedBy(b).empty()) << "the request released b's channels first";
    // 16 channels minus a's 12 leaves 4: the two left free plus b's released pair. A request for 5
    // is still one short.
    expectAvailable(4);
    // A refused request leaves the mapped record as it was after b's last successful grant.
    EXPECT_EQ(recordB->grantedChannels, 2u) << "the record keeps the last grant";
    EXPECT_EQ(recordB->channelMap[0], 12u);

    // Enough free channels, but not at or above `first`: nothing is granted.
    const struct {
        uint64_t count, first;
    } shortfalls[] = {{4, 13}, {1, 16}, {2, 0xFFFF}};
    for (const auto& s : shortfalls) {
        EXPECT_EQ(requestChannels(b, s.count, s.first), kIOReturnNoChannels) << s.count << " from " << s.first;
        EXPECT_TRUE(ownedBy(b).empty());
        expectAvailable(4);
    }

    // Only the count's low 32 bits matter: 2^32 + 17 is 17, above the maximum.
    ASSERT_EQ(requestChannels(b, 3, 12), kIOReturnSuccess);
    // `b` holds 12 to 14 at this point, yet the refused count still releases them, as the empty
    // ownership and the count of 4 below show.
    EXPECT_EQ(requestChannels(b, 17, 0), kIOReturnBadArgument);
    EXPECT_EQ(requestChannels(b, (1ull << 32) + 17, 0), kIOReturnBadArgument);
    EXPECT_TRUE(ownedBy(b).empty());
    expectAvailable(4);
    // Still 3, from the grant just before, because neither refusal writes the record.
    EXPECT_EQ(recordB->grantedChannels, 3u);
    // None of b's requests ever disturbs another client's channels.
    EXPECT_EQ(ownedBy(a), range(0, 12));
}

TEST_F(ChannelAllotment, GrantedChannelsSkipOwnedOnesInAscendingOrder)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(requestChannels(a, 5, 4), kIOReturnSuccess); // 4-8
    // Channels 2 and 3 are free, 4 to 8 belong to `a`, so the third channel is the next free one,
    // 9.
    ASSERT_EQ(requestChannels(b, 3, 2), kIOReturnSuccess);
    EXPECT_EQ(ownedBy(b), (std::vector<unsigned>{2, 3, 9}));
    // The mapped record lists the same hardware channels in the same order.
    EXPECT_EQ(channelMapOf(b, 3), (std::vector<uint32_t>{2, 3, 9}));
}

class CircuitSelection : public ChannelAllotment {
protected:
    // A client holding hardware channels 3 and 9 (4-8 belong to another client).
    IOUserClient* clientOnChannels3And9()
    {
        IOUserClient* other = openAudio();
        // `other` takes 4 to 8. A request for 2 channels from 3 then gets 3 and skips ahead to 9.
        EXPECT_EQ(requestChannels(other, 5, 4), kIOReturnSuccess);
        IOUserClient* client = openAudio();
        EXPECT_EQ(requestChannels(client, 2, 3), kIOReturnSuccess);
        EXPECT_EQ(channelMapOf(client, 2), (std::vector<uint32_t>{3, 9}));
        return client;
    }
};

TEST_F(CircuitSelection, SetsTheTwoBitsOfEachGrantedChannelWithTheLatchBitAndOnlyOnChange)
{
    start();
    IOUserClient* client = clientOnChannels3And9();
    card().clearAccesses();

    ASSERT_EQ(call(client, method_SetCktSelection, {2}), kIOReturnSuccess);
    // Each channel has two bits and each register covers eight channels. Channel 3 lands at bit 6
    // of register 0; channel 9 is channel 1 of register 1, so bit 2. Each write also carries the
    // 0x20000 latch bit.
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect0), (std::vector<uint32_t>{0x20000 | (2u << 6)}));
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect1), (std::vector<uint32_t>{0x20000 | (2u << 2)}));

    card().clearAccesses();
    ASSERT_EQ(call(client, method_SetCktSelection, {2}), kIOReturnSuccess);
    // The repeat still reads both registers to compare, but the bits already match, so nothing is
    // written.
    EXPECT_EQ(countReads(kBAR0, kRegCircuitSelect0), 1u);
    EXPECT_EQ(countReads(kBAR0, kRegCircuitSelect1), 1u);
    EXPECT_EQ(countWrites(kBAR0, kRegCircuitSelect0), 0u) << "nothing changed, nothing written";
    EXPECT_EQ(countWrites(kBAR0, kRegCircuitSelect1), 0u);

    // Another circuit keeps the other channels' bits as the card reports them.
    card().clearAccesses();
    ASSERT_EQ(call(client, method_SetCktSelection, {1}), kIOReturnSuccess);
    // Only this client's bit pairs change. The rest of each register is kept as the card reported
    // it on the read.
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect0), (std::vector<uint32_t>{0x20000 | (1u << 6)}));
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect1), (std::vector<uint32_t>{0x20000 | (1u << 2)}));
}

TEST_F(CircuitSelection, TheEightChannelModelNeverTouchesTheSecondRegister)
{
    start(vcard::CardConfig::eightChannel());
    IOUserClient* client = openAudio();
    ASSERT_EQ(requestChannels(client, 2, 6), kIOReturnSuccess); // 6 and 7
    ClientRecord* record = recordOf(client);
    // The test rewrites the client-visible record to claim a third channel, 12. On this model that
    // channel's bits would fall only in the second register.
    record->grantedChannels = 3;
    record->channelMap[2] = 12; // only the discarded high word would change
    card().clearAccesses();

    ASSERT_EQ(call(client, method_SetCktSelection, {3}), kIOReturnSuccess);
    // Circuit 3 at channel 6 gives 3<<12, and at channel 7 gives 3<<14. Together they make 0xF000
    // in register 0.
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect0), (std::vector<uint32_t>{0x20000 | 0xF000}));
    EXPECT_EQ(countReads(kBAR0, kRegCircuitSelect1) + countWrites(kBAR0, kRegCircuitSelect1), 0u);
}

TEST_F(CircuitSelection, RefusesCircuitsAboveThreeAndCallsWithoutAScalar)
{
    start();
    IOUserClient* client = clientOnChannels3And9();
    card().clearAccesses();
    // Circuits run 0 to 3, so 4 is the first refused.
    EXPECT_EQ(call(client, method_SetCktSelection, {4}), kIOReturnBadArgument);
    // The high word is ignored, and the low 32 bits still say 4, so this is refused too.
    EXPECT_EQ(call(client, method_SetCktSelection, {(1ull << 32) | 4}), kIOReturnBadArgument);
    EXPECT_EQ(call(client, method_SetCktSelection, {}), kIOReturnBadArgument);
    // A refused selection reads and writes no register at all.
    EXPECT_TRUE(barAccesses().empty());
    // Only the low 32 bits count: this is circuit 1.
    EXPECT_EQ(call(client, method_SetCktSelection, {(1ull << 32) | 1}), kIOReturnSuccess);
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect0), (std::vector<uint32_t>{0x20000 | (1u << 6)}));
}

} // namespace
