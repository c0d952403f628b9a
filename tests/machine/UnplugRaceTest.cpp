// Requests on a unit's connections while the unit is pulled out: many
// processes call and map in tight loops across the removal. None of them may
// be told its connection is unknown (kIOReturnBadArgument); from the moment
// the removal is done every request answers kIOReturnNotAttached.
#include "MachineHarness.h"

#include "Codec.h"
#include "Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace machinetest;
using machine::proto::MsgType;

namespace {

// The two statuses the test tells apart: the first must never come back from any request, the
// second is what every request sent after the removal must get.
constexpr uint32_t kBadArgument = 0xE00002C2;
constexpr uint32_t kNotAttached = 0xE00002D9;
// Memory type each mapping asks for; mapControlBlock maps it and unmaps it again at once.
constexpr uint64_t kControlBlockMemory = 400;

// sentAfterRemoval is read before the request goes out, so a request marked false may still meet
// the removal; kNotAttached on those only counts as racing, not as a fault.
struct Answer {
    const char* request;
    bool sentAfterRemoval;
    uint32_t status;
};

// One client process hammering its connection with calls and mappings.
class Hammer {
public:
    // Each Hammer has its own RawConnection to the machine's socket, and open must succeed before
    // run, which sends every request on mConnection.
    explicit Hammer(TestMachine& machine) : mRaw(machine.socketPath()) { }

    // Fails when matching fails, matches nothing, or the connection cannot be opened on the first
    // service found.
    bool open()
    {
        machine::wire::Writer w;
        machine::proto::encodeMatching(w, { "VQX_Driver", "" });
        auto matched = mRaw.call(MsgType::GetMatchingServices, w.data());
        if (!matched || matched->status != 0)
            return false;
        machine::wire::Reader ids(matched->results);
        auto services = machine::proto::decodeIds(ids);
        if (services.empty())
            return false;
        machine::wire::Writer o;
        o.u64(services[0]);
        o.u32(23); // the audio client
        auto opened = mRaw.call(MsgType::OpenConnection, o.data());
        if (!opened || opened->status != 0)
            return false;
        machine::wire::Reader r(opened->results);
        mConnection = r.u64();
        return true;
    }

    // Calls and maps until `afterRemoval` requests were sent once `removed` was set.
    void run(const std::atomic<bool>& removed, std::atomic<int>& started, int afterRemoval)
    {
        int sentAfter = 0;
        // Every round sends two requests, so with afterRemoval at 40 a hammer goes on for twenty
        // rounds after it first sees removed set.
        for (int round = 0; sentAfter < afterRemoval; ++round) {
            bool after = removed.load();
            answers.push_back({ "call", after, callTestRead() });
            answers.push_back({ "map", after, mapControlBlock() });
            sentAfter += after ? 2 : 0;
            // Counted once per hammer, after its fourth round, so the unplug waits until every
            // client is already in its loop.
            if (round == 3)
                ++started;
        }
    }

    std::vector<Answer> answers;

private:
    uint32_t callTestRead()
    {
        machine::wire::Writer w;
        w.u64(mConnection);
        w.u32(14); // method_TestRead: BAR 0, offset 0
        w.u32(2);
        w.u64(0);
        w.u64(0);
        w.bytes(std::vector<uint8_t>());
        w.u32(1);
        w.u64(0);
        auto reply = mRaw.call(MsgType::CallMethod, w.data());
        // 0xFFFFFFFF marks no reply at all; sent after the removal it counts as a fault.
        return reply ? reply->status : 0xFFFFFFFF;
    }

    uint32_t mapControlBlock()
    {
        machine::wire::Writer w;
        w.u64(mConnection);
        w.u64(kControlBlockMemory);
        w.u32(0);
        auto reply = mRaw.call(MsgType::MapMemory, w.data());
        if (!reply)
            return 0xFFFFFFFF;
        if (reply->status == 0) { // unmap again, so that mappings do not pile up
            machine::wire::Reader r(reply->results);
            machine::wire::Writer u;
            u.u64(mConnection);
            // The mapping's address from the reply names what to unmap.
            u.u64(r.u64());
            mRaw.call(MsgType::UnmapMemory, u.data());
        }
        return reply->status;
    }

    RawConnection mRaw;
    uint64_t mConnection = 0;
};

} // namespace

TEST(Unplug, RequestsRacingTheRemovalAnswerNotAttachedNeverBadArgument)
{
    // Eight clients with forty late requests each: at least 320 requests that must all answer
    // kNotAttached.
    constexpr int kClients = 8;
    constexpr int kRequestsAfterRemoval = 40;
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    std::vector<std::unique_ptr<Hammer>> hammers;
    for (int i = 0; i < kClients; ++i) {
        hammers.push_back(std::make_unique<Hammer>(machine));
        ASSERT_TRUE(hammers.back()->open()) << i;
    }

    std::atomic<bool> removed { false };
    std::atomic<int> started { 0 };
    std::vector<std::thread> threads;
    for (auto& hammer : hammers)
        threads.emplace_back([&, h = hammer.get()] { h->run(removed, started, kRequestsAfterRemoval); });
    // Without every hammer started there is no unplug, yet removed is still set so the threads
    // end; asserting before the joins would destroy joinable threads and terminate the test
    // program.
    const bool allStarted = waitUntil([&] { return started.load() == kClients; });
    TestMachine::ControlResult unplugged;
    if (allStarted)
        unplugged = machine.control("unplug", { "0" });
    // Set only once the unplug command has returned, so a request marked as after the removal was
    // sent when the removal was done.
    removed = true;
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(allStarted);
    ASSERT_EQ(unplugged.status, 0u) << unplugged.text;

    int badArgument = 0, attachedAfterRemoval = 0, racing = 0;
    std::string firstFault;
    for (size_t i = 0; i < hammers.size(); ++i) {
        for (const auto& answer : hammers[i]->answers) {
            bool bad = answer.status == kBadArgument;
            bool stale = answer.sentAfterRemoval && answer.status != kNotAttached;
            badArgument += bad;
            attachedAfterRemoval += stale;
            // Not checked, only reported below: requests that met the removal part way.
            racing += !answer.sentAfterRemoval && answer.status == kNotAttached;
            if ((bad || stale) && firstFault.empty())
                firstFault = "client " + std::to_string(i) + ": " + answer.request + " answered "
                    + std::to_string(answer.status);
        }
    }
    EXPECT_EQ(badArgument, 0) << firstFault;
    EXPECT_EQ(attachedAfterRemoval, 0) << firstFault;
    // How many requests met the removal half done.
    std::cout << racing << " requests answered kIOReturnNotAttached while the removal ran\n";
}
