// The firmware-update client (type 24) driven as an updater drives it, and
// the driver's NVM commands behind it.
#include "ClientTestSupport.h"

#include <DriverKitStandIn/LiveObjects.h>

#include "BusAddressTable.h"

namespace {

// A tick on the 1/1 timebase is one nanosecond, so 1000 ticks make a microsecond; these constants
// hold only for tests started on that timebase.
constexpr uint64_t kMicrosecond = 1000; // ticks on the 1/1 timebase
// How long the virtual card takes to carry one update section; advancing by it lets a started
// section finish in simulated time.
constexpr uint64_t kBusyPeriod = vcard::VirtualCard::kUpdateTransferMicroseconds * kMicrosecond;
// 10^9 ticks, enough on the 1/1 timebase for a one-second watchdog to run out.
constexpr uint64_t kOneSecond = 1'000'000 * kMicrosecond;

// Helpers that drive an update client through its selectors and watch the result on the virtual
// card and the driver's ivars.
class UpdateClient : public ClientFixture {
protected:
    // Hands the bytes to selector TransferUpdateSection as structure input and returns the
    // driver's result unchanged, so tests can check Busy, NoMemory or BadArgument as well as
    // success.
    kern_return_t sendSection(IOUserClient* client, const std::vector<uint8_t>& section)
    {
        driverkit::MethodCall call;
        call.structureInput = section;
        return callMethod(client, method_TransferUpdateSection, call);
    }
    uint32_t queryReady(IOUserClient* client)
    {
        std::vector<uint64_t> out;
        // One scalar output is requested; a call that fails is reported here as a test failure but
        // still returns a value.
        EXPECT_EQ(call(client, method_QueryUpdateReady, {}, 1, &out), kIOReturnSuccess);
        // With no scalar back the result is 0xFFFFFFFF, which equals neither 0 nor 1, so a check
        // for either fails rather than passing by accident.
        return out.empty() ? 0xFFFFFFFF : static_cast<uint32_t>(out[0]);
    }
    // Polls selector 29 as an updater does, letting simulated time run between polls.
    bool pollUntilReady(IOUserClient* client)
    {
        // Queries before each of 100 advances of 5 µs, so readiness is seen if it comes within 495
        // µs of simulated time after the first poll; otherwise false.
        for (int poll = 0; poll < 100; ++poll) {
            if (queryReady(client) == 1) {
                return true;
            }
            // Simulated time does not move on its own: without this advance the card's transfer
            // and its done interrupt never happen and the ready flag never changes.
            advanceTicks(5 * kMicrosecond);
        }
        return false;
    }
    // Reproducible bytes: the same length and seed always give the same vector, so an expected NVM
    // image can be built from the sections sent.
    static std::vector<uint8_t> pattern(size_t length, uint32_t seed)
    {
        std::vector<uint8_t> bytes(length);
        uint32_t x = seed;
        for (auto& b : bytes) {
            // A multiply-add step modulo 2^32 through uint32_t wraparound; the byte is the top 8
            // bits. Seed 7: x = 7*1664525 + 1013904223 = 1025555898, and 1025555898 >> 24 = 61.
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return bytes;
    }
    bool transferInFlight(IOUserClient* client)
    {
        // The cast relies on the caller passing a client from openUpdate; it is not checked.
        return static_cast<VQX_Update_UserClient*>(client)->IsTransferInFlight();
    }
    // Counts objects alive under that class name, so a test can see that a closed client whose
    // section was held is really freed afterwards.
    static size_t liveUpdateClients() { return driverkit::liveInstanceCount("VQX_Update_UserClient"); }
    // The card raises no update-done interrupt from here on (its enable bit off).
    void maskUpdateDone(IOUserClient* client)
    {
        // TestWrite's three scalars are BAR, offset and value; writing 0 to the interrupt-enable
        // register clears the value 2 that StartUpdate wrote there, so the card raises no
        // update-done interrupt.
        ASSERT_EQ(call(client, method_TestWrite, {kBAR0, kRegInterruptEnable, 0}), kIOReturnSuccess);
    }
};

// 3 * kUpdateSectionSize + 1000 bytes go out as four sections, three full and one of 1000 bytes;
// each must turn ready to 0 on sending and back to 1 before the next one.
TEST_F(UpdateClient, AFirmwareImageSentSectionBySectionLandsInTheNvmByteForByte)
{
    start();
    const std::vector<uint8_t> image = pattern(3 * kUpdateSectionSize + 1000, 7);
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    ASSERT_TRUE(card().updateMode());
    EXPECT_EQ(queryReady(client), 1u) << "ready for the first section";

    for (size_t offset = 0; offset < image.size(); offset += kUpdateSectionSize) {
        // min gives kUpdateSectionSize for the first three offsets and the remaining 1000 bytes
        // for the last.
        const size_t length = std::min<size_t>(kUpdateSectionSize, image.size() - offset);
        ASSERT_EQ(sendSection(client, std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + length)),
                  kIOReturnSuccess);
        EXPECT_EQ(queryReady(client), 0u) << "cleared when the section starts";
        ASSERT_TRUE(pollUntilReady(client)) << "section at " << offset;
    }
    ASSERT_EQ(call(client, method_StopUpdate), kIOReturnSuccess);
    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    // The NVM must hold the sections back to back in the order sent, with nothing between them.
    EXPECT_EQ(card().nvmImage(), image);
    EXPECT_TRUE(card().faults().empty());
}

// StartUpdate's five writes, in order: NVM start 0, interrupt enable 1, all user-interrupt enables
// on BAR1, interrupt enable 2, NVM start 1.
TEST_F(UpdateClient, StartUpdateRunsTheNvmStartSequence)
{
    start();
    IOUserClient* client = openUpdate();
    card().clearAccesses();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    // Only writes to these three registers are kept, so other accesses during the start do not
    // shift the indices checked below.
    const auto writes = barAccesses([](const vcard::RegisterAccess& a) {
        return a.write && (a.isWrite(kBAR0, kRegNvmUpdateStart) || a.isWrite(kBAR0, kRegInterruptEnable) ||
                           a.isWrite(kBAR1, kXdmaUserIrqEnableW1S));
    });
    ASSERT_EQ(writes.size(), 5u);
    const struct {
        uint8_t bar;
        uint32_t offset, value;
    } expected[] = {{0, kRegNvmUpdateStart, 0},
                    {0, kRegInterruptEnable, 1},
                    {1, kXdmaUserIrqEnableW1S, 0xFFFFFFFF},
                    {0, kRegInterruptEnable, 2},
                    {0, kRegNvmUpdateStart, 1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(writes[i].isWrite(expected[i].bar, expected[i].offset)) << i;
        EXPECT_EQ(writes[i].value, expected[i].value) << i;
    }
    // 100 µs pass between the NVM start 0 and the first enable write; every later write happens at
    // that same tick, with no further wait.
    EXPECT_EQ(writes[1].ticks - writes[0].ticks, 100 * kMicrosecond);
    EXPECT_EQ(writes[1].ticks, writes[4].ticks);
    // The ready flag is 1 once the start sequence ends, before any section.
    EXPECT_EQ(ivars()->mUpdateReady, 1u);
}

// Opening the client alone touches BAR1 exactly twice: all of H2C channel 0's interrupt mask bits
// are cleared through W1C, then kXdmaInterruptEnables set through W1S.
TEST_F(UpdateClient, TheFactoryBindsHostToCardChannel0BeforeTheOpenReturns)
{
    start();
    card().clearAccesses();
    openUpdate();
    const auto bar1 = barAccesses([](const vcard::RegisterAccess& a) { return a.bar == 1 && a.write; });
    ASSERT_EQ(bar1.size(), 2u);
    EXPECT_TRUE(bar1[0].isWrite(1, kXdmaH2C0 + kXdmaChannelIrqMaskW1C));
    EXPECT_EQ(bar1[0].value, 0xFFFFFFFFu);
    EXPECT_TRUE(bar1[1].isWrite(1, kXdmaH2C0 + kXdmaChannelIrqMaskW1S));
    EXPECT_EQ(bar1[1].value, kXdmaInterruptEnables);
}

// A 100-byte section after a full one adds only its 100 bytes to the NVM, so the leftover of the
// earlier, longer section in the buffer is never sent.
TEST_F(UpdateClient, AShortSectionIsSentAloneAndZeroBytesStartAnEmptyTransfer)
{
    start();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    const auto first = pattern(kUpdateSectionSize, 1);
    ASSERT_EQ(sendSection(client, first), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(client));
    const auto shorter = pattern(100, 2);
    ASSERT_EQ(sendSection(client, shorter), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(client));
    auto expected = first;
    expected.insert(expected.end(), shorter.begin(), shorter.end());
    EXPECT_EQ(card().nvmImage(), expected) << "nothing of the longer section before it follows";

    // An empty section (possible only as an empty OSData) runs a transfer of length 0.
    OSData* empty = OSData::withCapacity(0);
    // The raw arguments carry a real zero-length OSData; a call with no structure input at all, as
    // at the end of SectionsOutsideStartAndStopFindNoBuffer, starts nothing.
    IOUserClientMethodArguments arguments{};
    arguments.structureInput = empty;
    // Each write to channel 0's control register counts as one started transfer, so the difference
    // shows whether a transfer ran.
    const uint64_t runsBefore = countWrites(kBAR1, kXdmaH2C0 + kXdmaChannelControl);
    EXPECT_EQ(callRaw(client, method_TransferUpdateSection, arguments), kIOReturnSuccess);
    empty->release();
    // Exactly one transfer, of length 0, was started, and the NVM stays as it was.
    EXPECT_EQ(countWrites(kBAR1, kXdmaH2C0 + kXdmaChannelControl), runsBefore + 1);
    ASSERT_TRUE(pollUntilReady(client));
    EXPECT_EQ(card().nvmImage(), expected);
}

// While a section is in flight a second one returns Busy, starts nothing, leaves ready at 0 and
// does not overwrite the buffer the card reads.
TEST_F(UpdateClient, ASectionWhileThePreviousOneIsInFlightIsRefusedAndTheBufferKept)
{
    start();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    const auto first = pattern(kUpdateSectionSize, 3);
    const auto second = pattern(kUpdateSectionSize, 4);
    ASSERT_EQ(sendSection(client, first), kIOReturnSuccess);
    ASSERT_TRUE(transferInFlight(client));

    const size_t runs = countWrites(kBAR1, kXdmaH2C0 + kXdmaChannelControl);
    EXPECT_EQ(sendSection(client, second), kIOReturnBusy);
    EXPECT_EQ(countWrites(kBAR1, kXdmaH2C0 + kXdmaChannelControl), runs) << "nothing started";
    EXPECT_EQ(ivars()->mUpdateReady, 0u);

    ASSERT_TRUE(pollUntilReady(client));
    // The card wrote the first section unchanged, so the refused call did not touch the buffer.
    EXPECT_EQ(card().nvmImage(), first) << "the card read the first section unchanged";
    ASSERT_EQ(sendSection(client, second), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(client));
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(card().nvmImage(), expected);
}

// Too long is refused before any register access and without clearing ready: 4097 bytes inline and
// an 8192-byte descriptor both give BadArgument and nothing reaches the NVM.
TEST_F(UpdateClient, ASectionLongerThanTheBufferIsRefusedWhole)
{
    start();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    card().clearAccesses();
    EXPECT_EQ(sendSection(client, pattern(kUpdateSectionSize + 1, 5)), kIOReturnBadArgument);
    IOBufferMemoryDescriptor* big = makeBuffer(4096, 0x11);
    // The descriptor's length is set to 4096 so that exactly a full section is passed in the last
    // part of the test.
    big->SetLength(4096);
    IOBufferMemoryDescriptor* bigger = nullptr;
    ASSERT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, 8192, 0, &bigger), kIOReturnSuccess);
    driverkit::MethodCall viaDescriptor;
    viaDescriptor.structureInputDescriptor = bigger;
    EXPECT_EQ(callMethod(client, method_TransferUpdateSection, viaDescriptor), kIOReturnBadArgument);
    bigger->release();
    EXPECT_TRUE(barAccesses().empty());
    EXPECT_EQ(ivars()->mUpdateReady, 1u);
    // Time is let run so that a transfer, had one started, would have landed before the NVM is
    // checked.
    advanceTicks(100 * kMicrosecond);
    EXPECT_TRUE(card().nvmImage().empty());

    // A section of exactly 4096 bytes through a descriptor goes through.
    driverkit::MethodCall exact;
    // Exactly kUpdateSectionSize bytes through a descriptor are accepted and land as 4096 bytes of
    // 0x11.
    exact.structureInputDescriptor = big;
    ASSERT_EQ(callMethod(client, method_TransferUpdateSection, exact), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(client));
    EXPECT_EQ(card().nvmImage(), std::vector<uint8_t>(4096, 0x11));
}

// The section buffer exists only between StartUpdate and StopUpdate: before and after, a section
// is refused with NoMemory and no register is touched.
TEST_F(UpdateClient, SectionsOutsideStartAndStopFindNoBuffer)
{
    start();
    IOUserClient* client = openUpdate();
    EXPECT_EQ(sendSection(client, pattern(10, 6)), kIOReturnNoMemory) << "before selector 26";
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    ASSERT_EQ(call(client, method_StopUpdate), kIOReturnSuccess);
    ASSERT_EQ(call(client, method_StopUpdate), kIOReturnSuccess) << "stopping twice is harmless";
    card().clearAccesses();
    EXPECT_EQ(sendSection(client, pattern(10, 6)), kIOReturnNoMemory) << "after selector 27";
    EXPECT_TRUE(barAccesses().empty());
    // With neither inline data nor a descriptor the selector succeeds and does nothing.
    EXPECT_EQ(call(client, method_TransferUpdateSection), kIOReturnSuccess) << "no section at all: nothing";
}

// StartUpdate maps two objects, the descriptor and the buffer; a second start replaces them, so
// the count stays at before + 2, and close takes it back to before.
TEST_F(UpdateClient, ARepeatedStartReplacesTheBuffersWithoutLeakingTheirMappings)
{
    start();
    IOUserClient* client = openUpdate();
    const size_t before = sim::BusAddressTable::instance().mappingCount();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    const size_t once = sim::BusAddressTable::instance().mappingCount();
    EXPECT_EQ(once, before + 2) << "descriptor and buffer";
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), once);

    const auto section = pattern(300, 8);
    ASSERT_EQ(sendSection(client, section), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(client));
    EXPECT_EQ(card().nvmImage(), section);

    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), before) << "close releases everything";
}

// While the card reads a section, StopUpdate and StartUpdate both return Busy, so the buffer under
// the transfer is neither freed nor replaced.
TEST_F(UpdateClient, TheBufferOfASectionInFlightOutlivesStopUpdateRestartAndClose)
{
    start();
    IOUserClient* client = openUpdate();
    const size_t before = sim::BusAddressTable::instance().mappingCount();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    const auto first = pattern(kUpdateSectionSize, 5);
    ASSERT_EQ(sendSection(client, first), kIOReturnSuccess);
    EXPECT_EQ(call(client, method_StopUpdate), kIOReturnBusy) << "the card still reads the buffer";
    EXPECT_EQ(call(client, method_StartUpdate), kIOReturnBusy);
    ASSERT_TRUE(pollUntilReady(client));
    EXPECT_EQ(card().nvmImage(), first);

    // An updater that goes away mid-section: the section still lands whole and
    // the buffers go once the card has read them.
    const auto second = pattern(100, 6);
    ASSERT_EQ(sendSection(client, second), kIOReturnSuccess);
    // Closing mid-transfer keeps both mappings until the card has read the section; only
    // afterwards are they released and mTransferringClient cleared.
    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), before + 2) << "kept while the card reads";
    advanceTicks(100 * kMicrosecond);
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(card().nvmImage(), expected);
    EXPECT_TRUE(card().faults().empty());
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), before) << "released after the transfer";
    EXPECT_EQ(ivars()->mTransferringClient, nullptr);
}

// EraseNVM writes 1 then 0 to NVM control and clears the stream-enable bit in one audio-control
// write; the card stops streaming while the driver's mRunning and mStreamingCount stay as they
// were.
TEST_F(UpdateClient, EraseSendsItsCommandsAndStopsTheCardsStreamingButNotTheDrivers)
{
    start();
    IOUserClient* audio = openAudio();
    ASSERT_EQ(call(audio, method_StartHardware), kIOReturnSuccess);
    ASSERT_TRUE(card().isStreaming());
    IOUserClient* update = openUpdate();
    card().clearAccesses();

    ASSERT_EQ(call(update, method_EraseNVM), kIOReturnSuccess);
    EXPECT_EQ(writesTo(kBAR0, kRegNvmControl), (std::vector<uint32_t>{1, 0}));
    const auto audioWrites = writesTo(kBAR0, kRegAudioControl);
    ASSERT_EQ(audioWrites.size(), 1u);
    EXPECT_EQ(audioWrites[0] & kAudioControlStreamEnable, 0u);
    EXPECT_FALSE(card().isStreaming());
    EXPECT_TRUE(ivars()->mRunning) << "the driver still counts streaming as running";
    EXPECT_EQ(ivars()->mStreamingCount, 1u);
    EXPECT_TRUE(card().nvmImage().empty());
}

// Selectors outside the update client's set return kIOReturnInvalid without any register access,
// and the listed memory types give no memory and BadArgument.
TEST_F(UpdateClient, UnknownSelectorsAndMemoryTypesAreRefused)
{
    start();
    IOUserClient* client = openUpdate();
    card().clearAccesses();
    for (uint64_t selector : {0ull, 1ull, 6ull, 11ull, 12ull, 15ull, 20ull, 22ull, 23ull, 24ull, 30ull, 1000ull}) {
        EXPECT_EQ(call(client, selector, {0, 0, 0}, 1), kIOReturnInvalid) << selector;
    }
    EXPECT_TRUE(barAccesses().empty());
    for (uint64_t type : {0ull, 200ull, 300ull, 400ull, 500ull}) {
        kern_return_t result = kIOReturnSuccess;
        EXPECT_EQ(copyMemory(client, type, &result), nullptr) << type;
        EXPECT_EQ(result, kIOReturnBadArgument) << type;
    }
    // TestWrite with only two scalars succeeds yet writes nothing, since it has no value to write.
    EXPECT_EQ(call(client, method_TestWrite, {0, kRegCalibrationPointer}), kIOReturnSuccess);
    EXPECT_TRUE(barAccesses().empty()) << "two scalars write nothing";
}

// Without a scalar output the query returns BadArgument and logs the message below word for word,
// including its two newlines.
TEST_F(UpdateClient, QueryReadyNeedsAScalarOutput)
{
    start();
    IOUserClient* client = openUpdate();
    EXPECT_EQ(call(client, method_QueryUpdateReady), kIOReturnBadArgument);
    EXPECT_TRUE(driverkit::LogCapture::contains(
        "method_QueryUpdateReady: VQXDriver::UserClient::method_TestRead: pReturnedData is invalid\n\n"));
    // The ready flag reads 0 until StartUpdate has run once.
    EXPECT_EQ(queryReady(client), 0u) << "0 until the first update start";
}

// Both update clients count in mAttachedUpdateClients and mAttachedClients, and mUpdateClient
// names the most recently opened one.
TEST_F(UpdateClient, TwoUpdateClientsAreBothCountedAndTheDoneInterruptReachesTheSender)
{
    start();
    IOUserClient* first = openUpdate();
    IOUserClient* second = openUpdate();
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 2u);
    EXPECT_EQ(ivars()->mAttachedClients, 2u);
    EXPECT_EQ(ivars()->mUpdateClient, second);

    // The earlier one leaving keeps the later one in place.
    ASSERT_EQ(closeClient(first), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 1u);
    EXPECT_EQ(ivars()->mUpdateClient, second);

    IOUserClient* third = openUpdate();
    EXPECT_EQ(ivars()->mUpdateClient, third);
    ASSERT_EQ(closeClient(third), kIOReturnSuccess);
    // Closing the newest client leaves mUpdateClient null even though second is still open, so
    // completion cannot depend on mUpdateClient.
    EXPECT_EQ(ivars()->mUpdateClient, nullptr) << "never left pointing at a closed client";

    // The remaining client still completes its sections: the interrupt goes to the sender.
    ASSERT_EQ(call(second, method_StartUpdate), kIOReturnSuccess);
    // Two 64-byte sections from the remaining client each complete and leave no transfer in
    // flight, giving 128 NVM bytes.
    for (uint32_t seed : {10u, 11u}) {
        ASSERT_EQ(sendSection(second, pattern(64, seed)), kIOReturnSuccess);
        ASSERT_TRUE(pollUntilReady(second));
        EXPECT_FALSE(transferInFlight(second));
    }
    EXPECT_EQ(card().nvmImage().size(), 128u);
    ASSERT_EQ(closeClient(second), kIOReturnSuccess);
    EXPECT_EQ(ivars()->mAttachedUpdateClients, 0u);
    EXPECT_EQ(ivars()->mAttachedClients, 0u);
}

// After removal the driver only knows the card is gone once an access finds it; from then on
// erase, section and start return NoResources and ready stays 1.
TEST_F(UpdateClient, OnAGoneDeviceTheNvmCommandsRefuseAndNoSectionIsReportedSent)
{
    start();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    card().remove();
    std::vector<uint64_t> out;
    // This read is what sets mDeviceGone; the removal alone does not.
    ASSERT_EQ(call(client, method_TestRead, {0, 0}, 1, &out), kIOReturnSuccess);
    ASSERT_TRUE(ivars()->mDeviceGone);

    EXPECT_EQ(call(client, method_EraseNVM), kIOReturnNoResources);
    EXPECT_EQ(sendSection(client, pattern(10, 9)), kIOReturnNoResources);
    EXPECT_EQ(ivars()->mUpdateReady, 1u);
    EXPECT_EQ(call(client, method_StartUpdate), kIOReturnNoResources);
}

// For each follow-up the card reports done while its channel still reads the buffer; the follow-up
// returns Busy until kBusyPeriod has passed, then succeeds.
TEST_F(UpdateClient, AChannelStillBusyAtUpdateDoneIsTakenUpAgainOnceIdle)
{
    start();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    std::vector<uint8_t> expected;
    // What comes after a done that found the channel busy; stopping last, as
    // it leaves no buffer.
    struct FollowUp {
        const char* name;
        uint64_t selector;
    };
    const FollowUp followUps[] = {
        {"next section", method_TransferUpdateSection},
        {"restart", method_StartUpdate},
        {"stop", method_StopUpdate},
    };
    // Seeds run 31 and 32 for the first follow-up, 33 and 34 for the second, 35 and 36 for the
    // third.
    uint32_t seed = 30;
    for (const FollowUp& followUp : followUps) {
        SCOPED_TRACE(followUp.name);
        const auto section = pattern(200, ++seed);
        card().holdBusyAtUpdateDone(1);
        ASSERT_EQ(sendSection(client, section), kIOReturnSuccess);
        expected.insert(expected.end(), section.begin(), section.end());
        ASSERT_TRUE(pollUntilReady(client)) << "the done interrupt came";

        const auto next = pattern(100, ++seed);
        auto followUpCall = [&] {
            return followUp.selector == method_TransferUpdateSection ? sendSection(client, next)
                                                                     : call(client, followUp.selector);
        };
        EXPECT_EQ(followUpCall(), kIOReturnBusy) << "the channel still reads the buffer";
        advanceTicks(kBusyPeriod);
        EXPECT_EQ(followUpCall(), kIOReturnSuccess) << "the channel is idle now";
        // Only a follow-up section adds bytes to the expected image; restart and stop add none.
        if (followUp.selector == method_TransferUpdateSection) {
            ASSERT_TRUE(pollUntilReady(client));
            expected.insert(expected.end(), next.begin(), next.end());
        }
    }
    EXPECT_EQ(card().nvmImage(), expected);
    EXPECT_TRUE(card().faults().empty());
    ASSERT_EQ(closeClient(client), kIOReturnSuccess);
    EXPECT_EQ(liveUpdateClients(), 0u);
}

// While the first client's section is in flight the second's StartUpdate returns Busy and, having
// no buffer, its section gets NoMemory, with no BAR1 write at all.
TEST_F(UpdateClient, AnotherClientsSectionWaitsWhileTheChannelCarriesOne)
{
    start();
    IOUserClient* first = openUpdate();
    IOUserClient* second = openUpdate();
    ASSERT_EQ(call(first, method_StartUpdate), kIOReturnSuccess);
    const auto a = pattern(300, 40);
    const auto b = pattern(300, 41);
    ASSERT_EQ(sendSection(first, a), kIOReturnSuccess);
    card().clearAccesses();
    // The second client's start would give the channel its own descriptor
    // head, its section the channel's Run: both wait.
    EXPECT_EQ(call(second, method_StartUpdate), kIOReturnBusy);
    EXPECT_EQ(sendSection(second, b), kIOReturnNoMemory) << "no buffer yet";
    EXPECT_TRUE(barWrites(1).empty()) << "the channel untouched";

    ASSERT_TRUE(pollUntilReady(first));
    ASSERT_EQ(call(second, method_StartUpdate), kIOReturnSuccess);
    // The second client's start has not taken the first client's buffer: the first can still send,
    // and the second now waits with Busy instead.
    ASSERT_EQ(sendSection(first, a), kIOReturnSuccess);
    EXPECT_EQ(sendSection(second, b), kIOReturnBusy);
    ASSERT_TRUE(pollUntilReady(first));
    ASSERT_EQ(sendSection(second, b), kIOReturnSuccess);
    ASSERT_TRUE(pollUntilReady(second));
    auto expected = a;
    // The NVM ends with a, a again, then b, each whole and in the order the channel carried them.
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(card().nvmImage(), expected) << "every section, each whole";
}

// Two audio channels stream while update sections run, so each done interrupt's status may also
// carry timing events; all three sections must still report ready.
TEST_F(UpdateClient, AnUpdateDoneThatComesWithATimingEventIsNotLost)
{
    start();
    IOUserClient* audio = openAudio();
    ASSERT_EQ(requestChannels(audio, 2, 0), kIOReturnSuccess);
    ASSERT_EQ(call(audio, method_StartHardware), kIOReturnSuccess);
    IOUserClient* update = openUpdate();
    // The update start turns the timing interrupt off; the card streams on
    // and keeps flagging timing events in the status the handler reads.
    ASSERT_EQ(call(update, method_StartUpdate), kIOReturnSuccess);
    ASSERT_TRUE(card().isStreaming());
    std::vector<uint8_t> expected;
    for (uint32_t seed : {50u, 51u, 52u}) {
        advanceTicks(1000 * kMicrosecond); // at least one transfer
        const auto section = pattern(kUpdateSectionSize, seed);
        ASSERT_EQ(sendSection(update, section), kIOReturnSuccess);
        ASSERT_TRUE(pollUntilReady(update)) << seed;
        expected.insert(expected.end(), section.begin(), section.end());
    }
    EXPECT_EQ(card().nvmImage(), expected);
    ASSERT_EQ(closeClient(update), kIOReturnSuccess);
    EXPECT_EQ(liveUpdateClients(), 0u);
}

// The watchdog's second is counted in the platform's ticks, whatever they last.
class UpdateWatchdogTimebase : public UpdateClient,
                               public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

TEST_P(UpdateWatchdogTimebase, GivesUpASectionWithoutItsDoneInterruptAfterOneSecond)
{
    // The timebase numerator and denominator come from the parameter and are passed to start().
    const auto [numer, denom] = GetParam();
    start(vcard::CardConfig{}, numer, denom);
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    // With the done interrupt masked only the watchdog can end the wait.
    maskUpdateDone(client);
    const uint64_t sent = clock().now();
    ASSERT_EQ(sendSection(client, pattern(500, 61)), kIOReturnSuccess);

    // One second in ticks is 10^9 ns * denom / numer: 10^9 on 1/1, and 10^9 * 3 / 125 = 24,000,000
    // on 125/3.
    const uint64_t oneSecond = 1'000'000'000ull * denom / numer;
    // One tick short of the second the section is still awaited, so the watchdog does not fire
    // early.
    clock().advanceTo(sent + oneSecond - 1);
    EXPECT_NE(ivars()->mTransferringClient, nullptr) << "still waiting for the done interrupt";
    clock().advanceTo(sent + oneSecond);
    EXPECT_EQ(ivars()->mTransferringClient, nullptr) << "the watchdog has looked at the channel";
}

INSTANTIATE_TEST_SUITE_P(Timebases, UpdateWatchdogTimebase,
                         ::testing::Values(std::make_pair(1u, 1u), std::make_pair(125u, 3u)),
                         [](const auto& info) {
                             // Names such as "1over1" and "125over3".
                             return std::to_string(info.param.first) + "over" + std::to_string(info.param.second);
                         });

// Ways in which a closed client's section never gets its done interrupt.
enum class NeverEnds {
    // Masked done, the client closed only after the channel has finished reading.
    NoDoneClosedAfterTheChannelEnded,
    NoDoneClosedWhileTheChannelRuns,
    DeviceGoneAfterTheClose,
    DeviceGoneBeforeTheClose,
    DriverStops,
    PowerDown,
};

class UpdateTransferThatNeverEnds : public UpdateClient, public ::testing::WithParamInterface<NeverEnds> {};

TEST_P(UpdateTransferThatNeverEnds, StillFreesTheClosedClientAndItsBuffers)
{
    // Counted before start, so the DriverStops case can compare against a state with no driver
    // buffers at all.
    const size_t buffersWithoutDriver = driverkit::liveBufferCount();
    start();
    const size_t buffersBefore = driverkit::liveBufferCount();
    const size_t mappingsBefore = sim::BusAddressTable::instance().mappingCount();
    IOUserClient* client = openUpdate();
    ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
    // StartUpdate adds exactly two live buffers, the descriptor and the section buffer.
    ASSERT_EQ(driverkit::liveBufferCount(), buffersBefore + 2) << "descriptor and section buffer";
    const NeverEnds way = GetParam();
    // These three cases turn the done interrupt off; in the device-gone and power-down cases it
    // stays enabled and the section still gets no done.
    const bool doneMasked = way == NeverEnds::NoDoneClosedAfterTheChannelEnded ||
                            way == NeverEnds::NoDoneClosedWhileTheChannelRuns || way == NeverEnds::DriverStops;
    if (doneMasked) {
        maskUpdateDone(client);
    }
    ASSERT_EQ(sendSection(client, pattern(500, 60)), kIOReturnSuccess);

    switch (way) {
    case NeverEnds::NoDoneClosedAfterTheChannelEnded:
        // Two busy periods let the card finish reading before the close, with no interrupt to tell
        // the driver.
        advanceTicks(2 * kBusyPeriod);
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        break;
    case NeverEnds::NoDoneClosedWhileTheChannelRuns:
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        advanceTicks(2 * kBusyPeriod);
        // The card finished, but with no interrupt the closed client stays alive; the following
        // second lets the watchdog release it.
        EXPECT_EQ(liveUpdateClients(), 1u) << "held: no interrupt told of the end";
        advanceTicks(kOneSecond);
        break;
    case NeverEnds::DeviceGoneAfterTheClose:
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        card().remove();
        advanceTicks(2 * kBusyPeriod);
        // The removed card raises nothing, so the client is kept until the watchdog's second has
        // passed.
        EXPECT_EQ(liveUpdateClients(), 1u) << "held: the driver has not yet seen the card go";
        advanceTicks(kOneSecond);
        break;
    case NeverEnds::DeviceGoneBeforeTheClose: {
        card().remove();
        std::vector<uint64_t> out;
        // A read while the client is still open lets the driver notice the removal, so the close
        // itself can free everything.
        ASSERT_EQ(call(client, method_TestRead, {0, 0}, 1, &out), kIOReturnSuccess);
        ASSERT_TRUE(ivars()->mDeviceGone);
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        break;
    }
    case NeverEnds::DriverStops:
        // The watchdog is armed here: the stop must cancel it before letting it go.
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        EXPECT_EQ(liveUpdateClients(), 1u) << "held while the card may read";
        // Terminating the driver must free the held client even though its watchdog is still
        // armed.
        ASSERT_EQ(runtime().terminateService(driver()), kIOReturnSuccess);
        break;
    case NeverEnds::PowerDown:
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        EXPECT_EQ(liveUpdateClients(), 1u) << "held while the card may read";
        ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
        // Powering off frees the held client without waiting for a done interrupt or the watchdog.
        EXPECT_EQ(liveUpdateClients(), 0u);
        // Powered on again, the driver has its own buffers back; no others.
        ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);
        break;
    }

    EXPECT_EQ(liveUpdateClients(), 0u);
    // After termination the driver's own buffers are gone too, so the count is compared with the
    // one taken before start and the later checks are skipped.
    if (way == NeverEnds::DriverStops) {
        EXPECT_EQ(driverkit::liveBufferCount(), buffersWithoutDriver) << "the driver's and the client's";
        return;
    }
    // In the other cases the driver keeps its own buffers, and only the client's two and its
    // mappings must be gone.
    EXPECT_EQ(driverkit::liveBufferCount(), buffersBefore);
    EXPECT_EQ(sim::BusAddressTable::instance().mappingCount(), mappingsBefore);
    EXPECT_EQ(ivars()->mTransferringClient, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdateTransferThatNeverEnds,
                         ::testing::Values(NeverEnds::NoDoneClosedAfterTheChannelEnded,
                                           NeverEnds::NoDoneClosedWhileTheChannelRuns,
                                           NeverEnds::DeviceGoneAfterTheClose, NeverEnds::DeviceGoneBeforeTheClose,
                                           NeverEnds::DriverStops, NeverEnds::PowerDown),
                         [](const ::testing::TestParamInfo<NeverEnds>& info) -> std::string {
                             // Each test instance is named after its enumerator.
                             switch (info.param) {
                             case NeverEnds::NoDoneClosedAfterTheChannelEnded: return "NoDoneClosedAfterTheChannelEnded";
                             case NeverEnds::NoDoneClosedWhileTheChannelRuns: return "NoDoneClosedWhileTheChannelRuns";
                             case NeverEnds::DeviceGoneAfterTheClose: return "DeviceGoneAfterTheClose";
                             case NeverEnds::DeviceGoneBeforeTheClose: return "DeviceGoneBeforeTheClose";
                             case NeverEnds::DriverStops: return "DriverStops";
                             case NeverEnds::PowerDown: return "PowerDown";
                             }
                             // Reached only by a value that is none of the enumerators.
                             return "Unknown";
                         });

} // namespace
