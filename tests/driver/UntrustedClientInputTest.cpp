// Any process can open a client, and every audio client can rewrite its own
// ClientRecord through its writable mapping: bad counts and forged record
// fields must neither crash nor corrupt the driver.
#include "ClientTestSupport.h"

namespace {

class UntrustedClientInput : public ClientFixture {};

TEST_F(UntrustedClientInput, ForgedGrantedChannelsAndChannelMapAreReadBackBounded)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(requestChannels(client, 2, 2), kIOReturnSuccess);
    ClientRecord* record = recordOf(client);
    record->grantedChannels = 0xFFFFFFFF;
    for (unsigned k = 0; k < 16; ++k) {
        record->channelMap[k] = 16 + k; // no such channel
    }
    record->channelMap[0] = 0x80000003;
    record->channelMap[1] = 5;
    const ClientRecord forged = *record;
    card().clearAccesses();

    // Circuit selection: only channel 5 is a channel.
    ASSERT_EQ(call(client, method_SetCktSelection, {1}), kIOReturnSuccess);
    EXPECT_EQ(writesTo(kBAR0, kRegCircuitSelect0), (std::vector<uint32_t>{0x20000 | (1u << 10)}));
    EXPECT_EQ(countWrites(kBAR0, kRegCircuitSelect1), 0u);

    // Calibration through a buffer: channel 5's word in place 1, zeros elsewhere.
    IOBufferMemoryDescriptor* buffer = makeBuffer(64, 0xAA);
    driverkit::MethodCall calibration;
    calibration.structureOutputDescriptor = buffer;
    ASSERT_EQ(callMethod(client, method_GetCalibration, calibration), kIOReturnSuccess);
    std::vector<uint32_t> words(17);
    std::memcpy(words.data(), addressOf(buffer), words.size() * 4);
    std::vector<uint32_t> expected(16, 0);
    expected[1] = card().config().calibration[5];
    expected.push_back(0xAAAAAAAA);
    EXPECT_EQ(words, expected);

    // Start-hardware clears the client's per-channel words of at most 16 channels, nothing beyond them.
    for (unsigned k = 0; k < 16; ++k) {
        record->channelWordsA[k] = record->channelWordsB[k] = 0x77;
    }
    call(client, method_StartHardware);
    for (unsigned k = 0; k < 16; ++k) {
        EXPECT_EQ(record->channelWordsA[k], 0u) << k;
        EXPECT_EQ(record->channelWordsB[k], 0u) << k;
    }
    EXPECT_EQ(channelMap(record, 16), channelMap(&forged, 16));
    EXPECT_EQ(record->grantedChannels, 0xFFFFFFFFu);
    EXPECT_EQ(record->latencyFrames, forged.latencyFrames);
    EXPECT_EQ(record->interfaceVersion, kUCIVersion);

    // The driver's own account of the channels is untouched by the forgery.
    EXPECT_EQ(ivars()->mChannelOwner[2], client);
    EXPECT_EQ(ivars()->mChannelOwner[3], client);
    EXPECT_EQ(ivars()->mChannelOwner[5], nullptr);
    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mChannelsAvailable, 16u);
}

TEST_F(UntrustedClientInput, AForgedStreamingFlagNeitherDropsAnotherReferenceNorMiscounts)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(call(b, method_StartHardware), kIOReturnSuccess);
    ASSERT_EQ(ivars()->mStreamingCount, 1u);

    // a never streamed, claims it does and stops: b's reference must stay.
    recordOf(a)->streamingOn = 1;
    EXPECT_EQ(call(a, method_StopHardware), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 1u);
    EXPECT_TRUE(ivars()->mRunning);

    // b streams, claims it does not, and starts again: still counted once.
    ClientRecord* recordB = recordOf(b);
    recordB->streamingOn = 0;
    EXPECT_EQ(call(b, method_StartHardware), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 1u);

    // b hides its reference and closes: the reference still goes with it.
    recordB->streamingOn = 0;
    ASSERT_EQ(closeClient(b), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 0u);
    EXPECT_FALSE(ivars()->mRunning);
}

TEST_F(UntrustedClientInput, SelectorsWithTooFewScalarsAreRefusedAndChangeNothing)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(requestChannels(client, 3, 0), kIOReturnSuccess);
    const uint64_t rate = ivars()->mSampleRate;
    card().clearAccesses();

    const struct {
        uint64_t selector;
        std::vector<uint64_t> scalars;
    } cases[] = {
        {method_SetSampleRate, {}},
        {method_RequestNumChannels, {}},
        {method_RequestNumChannels, {2}},
        {method_SetCktSelection, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(client, c.selector, c.scalars), kIOReturnBadArgument)
            << c.selector << " with " << c.scalars.size() << " scalars";
    }
    EXPECT_EQ(ivars()->mSampleRate, rate);
    EXPECT_EQ(ivars()->mChannelsAvailable, 13u) << "the client keeps its channels";
    EXPECT_EQ(recordOf(client)->grantedChannels, 3u);
    EXPECT_TRUE(barAccesses([](const vcard::RegisterAccess& a) { return a.write; }).empty());
}

} // namespace
