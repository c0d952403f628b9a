// Attaching and detaching audio and update clients: the attached-client
// counts, the slot table, the status timer and the stop of streaming when
// the last client leaves.
#include "ClientTestSupport.h"

namespace {

constexpr uint64_t kOneSecond = 1'000'000'000; // ticks on the 1/1 timebase

// The status timer's ticks are counted through their side effect: one read of temperature register
// 0 each.
class ClientAttachment : public ClientFixture {
protected:
    // Status ticks seen during `seconds`: each tick reads temperature 0 once.
    size_t statusTicksDuring(unsigned seconds)
    {
        const size_t before = countReads(kBAR0, kRegTemperature0);
        // One tick past the whole seconds, so that a tick due exactly at the end of the span is
        // counted.
        advanceTicks(seconds * kOneSecond + 1);
        return countReads(kBAR0, kRegTemperature0) - before;
    }
};

TEST_F(ClientAttachment, FirstAudioClientArmsTheStatusTimerAndTheLastDetachDisarmsIt)
{
    start();
    EXPECT_EQ(statusTicksDuring(2), 0u) << "no timer before the first client";

    IOUserClient* a = openAudio();
    EXPECT_EQ(ivars()->mAttachedClients, 1u);
    // The first audio client's attach arms the timer, and it fires once in the second that
    // follows.
    EXPECT_EQ(statusTicksDuring(1), 1u);

    IOUserClient* b = openAudio();
    EXPECT_EQ(ivars()->mAttachedClients, 2u);
    // Two ticks in two seconds: the second client neither adds a timer nor restarts it.
    EXPECT_EQ(statusTicksDuring(2), 2u) << "one tick a second, however many clients";

    ASSERT_EQ(closeClient(b), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedClients, 1u);
    EXPECT_EQ(statusTicksDuring(1), 1u);

    card().clearAccesses();
    ASSERT_EQ(closeClient(a), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedClients, 0u);
    // No ticks at all once the count reaches zero.
    EXPECT_EQ(statusTicksDuring(3), 0u);
    // The last detach runs the streaming stop even though nobody streamed.
    ASSERT_FALSE(writesTo(kBAR0, kRegInterruptEnable).empty());
    // The streaming stop ends by writing 0 to the interrupt-enable register, and that write must
    // be the last one to it.
    EXPECT_EQ(writesTo(kBAR0, kRegInterruptEnable).back(), 0u);
}

TEST_F(ClientAttachment, AnAttachedUpdateClientKeepsTheTimerAndStreamingThroughAudioDetaches)
{
    start();
    IOUserClient* audio = openAudio();
    IOUserClient* update = openUpdate();
    EXPECT_EQ(ivars()->mAttachedClients, 2u);
    // An update client counts in both mAttachedClients and mAttachedUpdateClients.
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 1u);

    card().clearAccesses();
    ASSERT_EQ(closeClient(audio), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedClients, 1u);
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 1u);
    // Not a single write to interrupt enable: the stop path did not run at all.
    EXPECT_TRUE(writesTo(kBAR0, kRegInterruptEnable).empty()) << "no streaming stop while an update client is attached";
    EXPECT_EQ(statusTicksDuring(1), 1u);

    ASSERT_EQ(closeClient(update), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedClients, 0u);
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 0u);
    // With every client gone the timer keeps ticking, because the last detach was an update
    // client's.
    EXPECT_EQ(statusTicksDuring(1), 1u) << "an update client's detach never disarms the timer";
}

TEST_F(ClientAttachment, AnAudioClientThatFindsAnUpdateClientDoesNotArmTheTimer)
{
    start();
    openUpdate();
    openAudio();
    EXPECT_EQ(ivars()->mAttachedClients, 2u);
    // The audio attach found an update client already attached, so it left the timer unarmed and
    // no tick came.
    EXPECT_EQ(statusTicksDuring(2), 0u);
}

TEST_F(ClientAttachment, AnEighteenthClientIsCountedButHeldInNoSlot)
{
    start();
    std::vector<IOUserClient*> clients;
    // One client more than there are slots; the slots fill in open order.
    for (unsigned i = 0; i < kAudioClientSlots + 1; ++i) {
        clients.push_back(openAudio());
    }
    EXPECT_EQ(ivars()->mAttachedClients, kAudioClientSlots + 1);
    for (unsigned i = 0; i < kAudioClientSlots; ++i) {
        EXPECT_EQ(ivars()->mAudioClients[i], clients[i]) << "slot " << i;
    }
    IOUserClient* extra = clients.back();
    // The extra client adds to the attached count but occupies no slot.
    EXPECT_FALSE(inAnySlot(extra));

    ASSERT_EQ(closeClient(extra), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedClients, kAudioClientSlots);
    for (unsigned i = 0; i < kAudioClientSlots; ++i) {
        // The extra client's detach lowers the count by one yet clears none of the slots.
        EXPECT_EQ(ivars()->mAudioClients[i], clients[i]) << "its detach empties no slot";
    }

    // A freed slot goes to the next client.
    ASSERT_EQ(closeClient(clients[3]), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAudioClients[3], nullptr);
    IOUserClient* next = openAudio();
    // After clients[3] leaves, slot 3 is the only empty one, and the next attach takes it.
    EXPECT_EQ(ivars()->mAudioClients[3], next);
}

TEST_F(ClientAttachment, AttachRefreshesTheClockWordsOfTheControlBlock)
{
    start();
    // A connected word clock makes the estimate non-zero and sets the external-clock bit in the
    // audio-control word.
    card().connectWordClock(48000);
    openAudio();
    const auto audioReads = barAccesses([](const vcard::RegisterAccess& a) { return a.isRead(kBAR0, kRegAudioControl); });
    const auto clockReads =
        barAccesses([](const vcard::RegisterAccess& a) { return a.isRead(kBAR0, kRegWordClockEstimate); });
    ASSERT_FALSE(audioReads.empty());
    ASSERT_FALSE(clockReads.empty());
    // The control block holds the last values read from the card during the attach.
    EXPECT_EQ(controlBlock()->audioControl, audioReads.back().value);
    EXPECT_EQ(controlBlock()->wordClockEstimate, clockReads.back().value);
    EXPECT_NE(controlBlock()->wordClockEstimate, 0u);
    EXPECT_NE(controlBlock()->audioControl & kAudioControlExternalClock, 0u);
}

TEST_F(ClientAttachment, AClientClosingWhileItStreamsGivesBackItsReferenceChannelsAndSlot)
{
    start();
    IOUserClient* client = openAudio();
    // The client holds channels 2 to 5.
    ASSERT_EQ(requestChannels(client, 4, 2), kIOReturnSuccess);
    ASSERT_EQ(call(client, method_StartHardware), kIOReturnSuccess);
    ASSERT_EQ(ivars()->mStreamingCount, 1u);
    ASSERT_TRUE(card().isStreaming());
    // Let 5 ms of streaming pass, so that the close interrupts a running stream.
    advanceNanoseconds(5'000'000);

    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mStreamingCount, 0u);
    EXPECT_FALSE(ivars()->mRunning);
    EXPECT_FALSE(card().isStreaming());
    // Closing returns every channel, so all 16 are free again and no channel has an owner.
    EXPECT_EQ(ivars()->mChannelsAvailable, 16u);
    for (auto* owner : ivars()->mChannelOwner) {
        EXPECT_EQ(owner, nullptr);
    }
    EXPECT_FALSE(inAnySlot(client));
    EXPECT_EQ(ivars()->mAttachedClients, 0u);
    // This log line shows that the close ran through the user client's Stop with its provider.
    EXPECT_TRUE(driverkit::LogCapture::contains("VQXDriverUserClient::Stop_Impl(provider)"));
}

TEST_F(ClientAttachment, AClientClosingAfterTheDeviceWentAwayLeavesNoPointerBehind)
{
    start();
    IOUserClient* a = openAudio();
    IOUserClient* b = openAudio();
    ASSERT_EQ(requestChannels(a, 2, 0), kIOReturnSuccess);
    IOUserClient* update = openUpdate();
    card().remove();
    std::vector<uint64_t> out;
    // The removed card answers with all ones. That read is what sets mDeviceGone, before any
    // close.
    ASSERT_EQ(call(a, method_TestRead, {0, 0}, 1, &out), kIOReturnSuccess);
    ASSERT_TRUE(ivars()->mDeviceGone);

    ASSERT_EQ(closeClient(a), kIOReturnSuccess);
    ASSERT_EQ(closeClient(update), kIOReturnSuccess);
    EXPECT_FALSE(inAnySlot(a));
    for (auto* owner : ivars()->mChannelOwner) {
        EXPECT_NE(owner, a);
    }
    // a's two channels came back to the free count even though the device is gone.
    EXPECT_EQ(ivars()->mChannelsAvailable, 16u);
    // The update client's close cleared the driver's pointer to it.
    EXPECT_EQ(ivars()->mUpdateClient, nullptr);
    // `b` never closed, so its slot is kept.
    EXPECT_TRUE(inAnySlot(b));
}

// The workers' answer to a missing requestor, with the exact log texts.
struct InvalidRequestorCase {
    const char* name;
    IOReturn (*call)(VQX_Driver*);
    const char* text;
};

TEST_F(ClientAttachment, AMissingRequestorIsRefusedWithItsLogText)
{
    const InvalidRequestorCase cases[] = {
        {"attach", [](VQX_Driver* d) { return d->attachUserClient(nullptr); },
         "_attachUserClient: VQXDriver::_attachUserClient: inRequestor is invalid\n"},
        {"detach", [](VQX_Driver* d) { return d->detachUserClient(nullptr); },
         "_detachUserClient: VQXDriver::_detachUserClient: inRequestor is invalid\n"},
        {"request", [](VQX_Driver* d) { return d->requestNumChannels(nullptr, 1, 0); },
         "_requestNumChannels: VQXDriver::_requestNumChannels: inRequestor is invalid\n"},
        {"attach update", [](VQX_Driver* d) { return d->attachUpdateUserClient(nullptr); },
         "_attachUpdateUserClient: VQXDriver::_attachUpdateUserClient: inRequestor is invalid\n"},
        {"detach update", [](VQX_Driver* d) { return d->detachUpdateUserClient(nullptr); },
         "_detachUpdateUserClient: VQXDriver::_detachUserClient: inRequestor is invalid\n"},
    };
    start();
    for (const auto& c : cases) {
        driverkit::LogCapture::clear();
        // Every worker refuses a null requestor with kIOReturnBadArgument and logs its own text.
        EXPECT_EQ(c.call(driver()), kIOReturnBadArgument) << c.name;
        EXPECT_TRUE(driverkit::LogCapture::contains(c.text)) << c.name;
        // None of the refused calls changes the attached-client count.
        EXPECT_EQ(ivars()->mAttachedClients, 0u) << c.name;
    }
}

} // namespace
