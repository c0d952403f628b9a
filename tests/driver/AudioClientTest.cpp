// The audio user client (type 23): the factory, its record, its memory types
// and its selectors, driven as streaming programs and the status
// application drive them.
#include "ClientTestSupport.h"

#include <DriverKit/OSData.h>

#include <algorithm>

namespace {

class AudioClient : public ClientFixture {
protected:
    // Packs whole 32-bit words from a byte vector and drops a trailing 1 to 3 bytes, so 14 bytes
    // give 3 words.
    std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes)
    {
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }
    // Reads count words from the mapped address of memory, without checking the descriptor's
    // length.
    std::vector<uint32_t> wordsAt(IOMemoryDescriptor* memory, unsigned count)
    {
        std::vector<uint32_t> words(count);
        std::memcpy(words.data(), addressOf(memory), count * 4);
        return words;
    }
};

TEST_F(AudioClient, TheFactoryOpensTypes23And24AndRefusesOthers)
{
    start();
    // Types on each side of 23 and 24, as well as 0 and the all-ones value, all fail with no
    // client and kIOReturnError.
    for (uint32_t type : {0u, 7u, 22u, 25u, 0xFFFFFFFFu}) {
        kern_return_t result = kIOReturnSuccess;
        EXPECT_EQ(openClient(type, &result), nullptr) << type;
        EXPECT_EQ(result, kIOReturnError) << type;
    }
    IOUserClient* audio = openAudio();
    IOUserClient* update = openUpdate();
    EXPECT_NE(OSDynamicCast(VQX_UserClient, audio), nullptr);
    EXPECT_NE(OSDynamicCast(VQX_Update_UserClient, update), nullptr);
    EXPECT_EQ(ivars()->mAttachedClients, 2u);
}

TEST_F(AudioClient, ANewRecordCarriesTheClientDefaultsAndZeroedReserves)
{
    start();
    IOUserClient* client = openAudio();
    const ClientRecord* record = recordOf(client);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bufferFrames, 1024u);
    EXPECT_EQ(record->altBufferFrames, 512u);
    EXPECT_EQ(record->interfaceVersion, kUCIVersion);
    EXPECT_EQ(record->channelsGranted, 0u);
    EXPECT_EQ(record->streamingOn, 0u);
    EXPECT_EQ(record->resetCount, 0u);
    // Latency is two buffers of 1024 frames scaled by the engine's buffer factor, plus its
    // hardware latency; with a factor of 1 that is 2048 frames plus mHWLatency.
    EXPECT_EQ(record->latencyFrames, 2ull * 1024 * engine()->mBufferFactor + engine()->mHWLatency);
    // Both reserved areas must read as all zero bytes.
    for (uint8_t b : record->reserved204) {
        EXPECT_EQ(b, 0u);
    }
    for (uint8_t b : record->reserved232) {
        EXPECT_EQ(b, 0u);
    }
    EXPECT_EQ(static_cast<const void*>(recordOf(client)), static_cast<const void*>(record))
        << "every mapping of type 500 is the same record";
    EXPECT_EQ(static_cast<VQX_UserClient*>(client)->GetClientRecord(), record);
}

TEST_F(AudioClient, LatencyFollowsTheRateSetUpAtTheClientsStart)
{
    start();
    IOUserClient* first = openAudio();
    // The rate change raises the buffer factor, and a client opened afterwards computes its
    // latency from the new factor.
    ASSERT_EQ(call(first, method_SetSampleRate, {192000}), kIOReturnSuccess);
    IOUserClient* later = openAudio();
    EXPECT_EQ(recordOf(later)->latencyFrames, 2ull * 1024 * engine()->mBufferFactor + engine()->mHWLatency);
    EXPECT_GT(engine()->mBufferFactor, 1u);
}

TEST_F(AudioClient, SharedMemoryTypesHandOutTheDriversOwnBuffers)
{
    start();
    IOUserClient* client = openAudio();
    // Each shared type maps to a descriptor the engine already owns, and the checks compare them
    // by pointer identity.
    const struct {
        uint64_t type;
        IOMemoryDescriptor* expected;
    } shared[] = {
        {kMemoryType_H2CSamples, engine()->mH2CRing},
        {kMemoryType_C2HSamples, engine()->mC2HRing},
        {kMemoryType_ControlBlock, engine()->mControlBlockMemory},
    };
    for (const auto& s : shared) {
        kern_return_t result = kIOReturnError;
        IOMemoryDescriptor* memory = copyMemory(client, s.type, &result);
        EXPECT_EQ(result, kIOReturnSuccess) << s.type;
        EXPECT_EQ(memory, s.expected) << s.type << ": a reference, never a copy";
        // The caller owns the returned reference and releases it.
        OSSafeReleaseNULL(memory);
    }
    // Unknown types fail with kIOReturnBadArgument and no memory, including a type with bits above
    // the low 32.
    for (uint64_t type : {0ull, 100ull, 201ull, 600ull, 0x100000190ull}) {
        kern_return_t result = kIOReturnSuccess;
        EXPECT_EQ(copyMemory(client, type, &result), nullptr) << type;
        EXPECT_EQ(result, kIOReturnBadArgument) << type;
    }

    // Without descriptor tables (powered down) the call succeeds with no memory.
    ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    ASSERT_FALSE(engine()->mTablesAllocated);
    for (const auto& s : shared) {
        kern_return_t result = kIOReturnError;
        EXPECT_EQ(copyMemory(client, s.type, &result), nullptr) << s.type;
        EXPECT_EQ(result, kIOReturnSuccess) << s.type;
    }
    // The client record does not depend on the descriptor tables and is still handed out.
    EXPECT_NE(recordOf(client), nullptr);
}

TEST_F(AudioClient, SelectorsWithoutAHandlerSucceedAndDoNothing)
{
    start();
    IOUserClient* client = openAudio();
    // Granting two channels first gives the record contents that are not the defaults, so there is
    // something to compare.
    ASSERT_EQ(requestChannels(client, 2, 0), kIOReturnSuccess);
    const ClientRecord before = *recordOf(client);
    card().clearAccesses();
    // Selectors with no handler, 1000 among them, all return success even when given three scalar
    // arguments.
    for (uint64_t selector : {0ull, 3ull, 4ull, 5ull, 9ull, 10ull, 12ull, 15ull, 20ull, 21ull, 24ull, 29ull, 1000ull}) {
        EXPECT_EQ(call(client, selector, {1, 2, 3}), kIOReturnSuccess) << selector;
    }
    // No register is touched, no byte of the record changes, and the pool stays short by the two
    // granted channels: 14 are left.
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_EQ(std::memcmp(&before, recordOf(client), sizeof(ClientRecord)), 0);
    EXPECT_EQ(ivars()->mChannelsAvailable, 14u);
}

TEST_F(AudioClient, GetCalibrationInlineGivesChannels0To15AndThroughABufferTheGrantedOnes)
{
    start();
    IOUserClient* client = openAudio();
    // Four channels from 8 are granted, so the buffer form returns calibration words 8 to 11.
    ASSERT_EQ(requestChannels(client, 4, 8), kIOReturnSuccess);
    const auto& calibration = card().config().calibration;

    driverkit::MethodCall inlineCall;
    inlineCall.structureOutputMaximumSize = 64;
    // Inline output returns the first 16 calibration words, whichever channels were granted.
    ASSERT_EQ(callMethod(client, method_GetCalibration, inlineCall), kIOReturnSuccess);
    EXPECT_EQ(wordsOf(inlineCall.structureOutput),
              std::vector<uint32_t>(calibration.begin(), calibration.begin() + 16));

    IOBufferMemoryDescriptor* buffer = makeBuffer(64, 0xAA);
    driverkit::MethodCall bufferCall;
    bufferCall.structureOutputDescriptor = buffer;
    ASSERT_EQ(callMethod(client, method_GetCalibration, bufferCall), kIOReturnSuccess);
    // Words past the granted count come back as zeros, which replace the 0xAA fill.
    std::vector<uint32_t> expected(16, 0);
    for (unsigned k = 0; k < 4; ++k) {
        expected[k] = calibration[8 + k];
    }
    EXPECT_EQ(wordsAt(buffer, 16), expected);

    // A buffer of 8 bytes gets the first two words; nothing past it is written.
    IOBufferMemoryDescriptor* small = makeBuffer(8, 0xAA);
    driverkit::MethodCall smallCall;
    smallCall.structureOutputDescriptor = small;
    ASSERT_EQ(callMethod(client, method_GetCalibration, smallCall), kIOReturnSuccess);
    EXPECT_EQ(wordsAt(small, 3), (std::vector<uint32_t>{calibration[8], calibration[9], 0xAAAAAAAA}));
}

TEST_F(AudioClient, GetChannelMapGivesTheRecordsMapInlineOrIntoABuffer)
{
    start();
    IOUserClient* other = openAudio();
    // The other client holds channels 0 to 2, so this client's grant starts at 3.
    ASSERT_EQ(requestChannels(other, 3, 0), kIOReturnSuccess);
    IOUserClient* client = openAudio();
    ASSERT_EQ(requestChannels(client, 3, 1), kIOReturnSuccess); // 3, 4, 5
    const ClientRecord* record = recordOf(client);
    // The map holds 16 entries read from the record, and the inline and buffer outputs must match
    // it word for word.
    const std::vector<uint32_t> map = channelMap(record, 16);
    EXPECT_EQ(std::vector<uint32_t>(map.begin(), map.begin() + 3), (std::vector<uint32_t>{3, 4, 5}));

    driverkit::MethodCall inlineCall;
    inlineCall.structureOutputMaximumSize = 64;
    ASSERT_EQ(callMethod(client, method_GetChannelMap, inlineCall), kIOReturnSuccess);
    EXPECT_EQ(wordsOf(inlineCall.structureOutput), map);

    IOBufferMemoryDescriptor* buffer = makeBuffer(64, 0xAA);
    driverkit::MethodCall bufferCall;
    bufferCall.structureOutputDescriptor = buffer;
    ASSERT_EQ(callMethod(client, method_GetChannelMap, bufferCall), kIOReturnSuccess);
    EXPECT_EQ(wordsAt(buffer, 16), map);

    IOBufferMemoryDescriptor* small = makeBuffer(4, 0xAA);
    driverkit::MethodCall smallCall;
    smallCall.structureOutputDescriptor = small;
    ASSERT_EQ(callMethod(client, method_GetChannelMap, smallCall), kIOReturnSuccess);
    // Only one word fits in 4 bytes, so the next word keeps the 0xAA fill.
    EXPECT_EQ(wordsAt(small, 2), (std::vector<uint32_t>{3, 0xAAAAAAAA}));
}

// The input size in bytes, and how many whole words of it reach the card.
struct StoreCase {
    size_t bytes;
    size_t wordsSent; // the client's own words; zeros fill up to 64
};

TEST_F(AudioClient, StoreCalibrationSendsTheWordsFillsUpTo64AndCommits)
{
    // 12 bytes give 3 words; 2 bytes are less than a word and give none; 300 give 75, more than
    // 64, so nothing is padded; 256 give exactly 64; 14 give 3, and two bytes are dropped.
    const StoreCase cases[] = {{12, 3}, {2, 0}, {300, 75}, {256, 64}, {14, 3}};
    start();
    IOUserClient* client = openAudio();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> bytes(c.bytes);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Each byte position gets a different value, so misplaced or swapped bytes would show.
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        card().clearAccesses();
        driverkit::MethodCall store;
        store.structureInput = bytes;
        ASSERT_EQ(callMethod(client, method_StoreCalibration, store), kIOReturnSuccess);

        std::vector<uint32_t> expected(c.wordsSent);
        if (c.wordsSent != 0) {
            std::memcpy(expected.data(), bytes.data(), c.wordsSent * 4);
        }
        // The expected data writes are padded with zeros to 64 words: 12 bytes send 3 words plus
        // 61 zeros, while 300 bytes send 75 words and no padding.
        expected.resize(std::max<size_t>(c.wordsSent, 64), 0);
        EXPECT_EQ(writesTo(kBAR0, kRegCalibrationData), expected);
        // The pointer register is set to 0 exactly once per store.
        EXPECT_EQ(writesTo(kBAR0, kRegCalibrationPointer), (std::vector<uint32_t>{0}));

        // The NVM control register gets 1 and then 8, once per store.
        const auto nvm = barAccesses([](const vcard::RegisterAccess& a) { return a.isWrite(kBAR0, kRegNvmControl); });
        ASSERT_EQ(nvm.size(), 2u);
        EXPECT_EQ(nvm[0].value, 1u);
        EXPECT_EQ(nvm[1].value, 8u);
        EXPECT_EQ(nvm[1].ticks - nvm[0].ticks, 50'000u) << "50 microseconds apart";

        if (c.wordsSent <= 64) {
            const auto committed = card().calibrationStore();
            EXPECT_TRUE(std::equal(committed.begin(), committed.end(), expected.begin()));
        }
    }
    // Through a structure descriptor too.
    IOBufferMemoryDescriptor* buffer = makeBuffer(8, 0x5A);
    card().clearAccesses();
    driverkit::MethodCall store;
    store.structureInputDescriptor = buffer;
    ASSERT_EQ(callMethod(client, method_StoreCalibration, store), kIOReturnSuccess);
    const auto data = writesTo(kBAR0, kRegCalibrationData);
    // An 8-byte descriptor filled with 0x5A gives two words of 0x5A bytes and then 62 zeros.
    ASSERT_EQ(data.size(), 64u);
    EXPECT_EQ(data[0], 0x5A5A5A5Au);
    EXPECT_EQ(data[1], 0x5A5A5A5Au);
    EXPECT_EQ(data[2], 0u);

    // No input at all: nothing.
    card().clearAccesses();
    // With neither inline nor descriptor input, the call succeeds and touches no register.
    EXPECT_EQ(call(client, method_StoreCalibration), kIOReturnSuccess);
    EXPECT_TRUE(barAccesses().empty());
}

TEST_F(AudioClient, StoreCalibrationIsOnePassOnTheDriverQueueHoweverLongTheInput)
{
    start();
    IOUserClient* client = openAudio();
    // Work items queued during one store: the call onto the client's queue
    // and what the store dispatches onto "Default".
    auto dispatchesToStore = [&](size_t bytes) {
        driverkit::MethodCall store;
        store.structureInput.assign(bytes, 0x3C);
        const uint64_t before = clock().workItemsBegun();
        EXPECT_EQ(callMethod(client, method_StoreCalibration, store), kIOReturnSuccess);
        // The difference in work items begun counts the dispatches this one store caused.
        return clock().workItemsBegun() - before;
    };
    const uint64_t oneWord = dispatchesToStore(4);
    // At most, that is the call onto the client's queue plus one dispatch onto Default.
    EXPECT_LE(oneWord, 2u);
    card().clearAccesses();
    // 64 KiB, which is 16384 words, takes as many dispatches as one word, so the whole input is
    // written in one pass and the NVM commit still happens once.
    EXPECT_EQ(dispatchesToStore(64 * 1024), oneWord);
    EXPECT_EQ(writesTo(kBAR0, kRegCalibrationData), std::vector<uint32_t>(16 * 1024, 0x3C3C3C3C));
    EXPECT_EQ(writesTo(kBAR0, kRegNvmControl), (std::vector<uint32_t>{1, 8}));
}

TEST_F(AudioClient, StartAndStopHardwareHoldOneReferencePerClient)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(requestChannels(a, 2, 0), kIOReturnSuccess);
    ClientRecord* record = recordOf(a);
    // Both per-channel word arrays and the two client fields get nonzero values, so that the
    // clearing done by start can be seen.
    for (unsigned k = 0; k < 16; ++k) {
        record->channelWordsA[k] = 0x100 + k;
        record->channelWordsB[k] = 0x200 + k;
    }
    record->clientFlag = 7;
    record->clientWord = 9;

    EXPECT_EQ(call(a, method_StopHardware), kIOReturnSuccess) << "no reference: nothing to drop";
    EXPECT_EQ(ivars()->mStreamingCount, 0u);

    ASSERT_EQ(call(a, method_StartHardware), kIOReturnSuccess);
    // Starting marks the record as restarted and streaming, and zeroes clientFlag and clientWord.
    EXPECT_EQ(record->hardwareRestarted, 1u);
    EXPECT_EQ(record->streamingOn, 1u);
    EXPECT_EQ(record->clientFlag, 0u);
    EXPECT_EQ(record->clientWord, 0u);
    EXPECT_EQ(record->channelWordsA[0], 0u);
    EXPECT_EQ(record->channelWordsA[1], 0u);
    EXPECT_EQ(record->channelWordsA[2], 0x102u) << "only the granted channels' words are cleared";
    EXPECT_EQ(record->channelWordsB[1], 0u);
    EXPECT_EQ(record->channelWordsB[2], 0x202u);
    EXPECT_TRUE(card().isStreaming());

    // A second start by the same client does not add a reference.
    ASSERT_EQ(call(a, method_StartHardware), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 1u) << "a client is counted once";
    ASSERT_EQ(call(b, method_StartHardware), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 2u);

    // A rate change while anyone streams is refused.
    EXPECT_EQ(call(b, method_SetSampleRate, {48000}), kIOReturnNotPermitted);

    ASSERT_EQ(call(a, method_StopHardware), kIOReturnSuccess);
    EXPECT_EQ(record->streamingOn, 0u);
    EXPECT_TRUE(card().isStreaming()) << "b still streams";
    ASSERT_EQ(call(b, method_StopHardware), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 0u);
    // The card stops only when the last streaming client stops.
    EXPECT_FALSE(card().isStreaming());
}

TEST_F(AudioClient, SetSampleRatePassesTheFull64BitRate)
{
    start();
    IOUserClient* client = openAudio();
    ASSERT_EQ(call(client, method_SetSampleRate, {96000}), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mSampleRate, 96000u);
    // A value whose low 32 bits are 48000 is refused, so the rate is not cut down to a 32-bit
    // word, and the earlier rate stays.
    EXPECT_EQ(call(client, method_SetSampleRate, {(1ull << 32) | 48000}), kIOReturnUnsupported);
    EXPECT_EQ(ivars()->mSampleRate, 96000u);
    // With no scalar argument the call returns kIOReturnBadArgument and the rate is unchanged.
    EXPECT_EQ(call(client, method_SetSampleRate, {}), kIOReturnBadArgument);
    EXPECT_EQ(ivars()->mSampleRate, 96000u);
}

} // namespace
