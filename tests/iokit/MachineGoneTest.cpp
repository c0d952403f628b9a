// When the machine a process talks to goes away: a call waiting for its
// reply and every later call about what the machine served are answered at
// once, as for a service that is gone, and a system-extension request it
// had not finished fails. Each scenario runs in a process of its own (the
// process's link follows one socket), against a fake machine.
#include "FakeMachine.h"

#include "../status_app/OwnProcessScenario.h"

#include <IOKit/IOKitLib.h>
#include <VQXMachine/SystemExtensionRequests.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <unistd.h>

namespace {

using iokittest::FakeMachine;
using iokittest::PrivateSocket;
using machine::proto::MsgType;
using namespace std::chrono_literals;

// The first service matching VQX_Driver, or 0 when there is none; the caller holds a reference to
// a found service and must release it.
io_service_t theUnit()
{
    return IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("VQX_Driver"));
}

// Runs the current run loop until `done` holds; false after ten seconds.
bool runUntil(const std::function<bool()>& done)
{
    // steady_clock keeps the ten-second limit safe from changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Each pass runs the loop for at most 50 ms and returns after one handled source, so done
        // is checked again after every event.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

} // namespace

TEST(MachineGone, AWaitingCallAndEveryLaterCallAnswerAsForAGoneService)
{
    owntest::runInOwnProcess([] {
        PrivateSocket socket;
        FakeMachine fake(socket.path, { 7 });
        const io_service_t unit = theUnit();
        ASSERT_NE(unit, 0u);
        io_connect_t connection = 0;
        ASSERT_EQ(IOServiceOpen(unit, mach_task_self(), 23, &connection), kIOReturnSuccess);

        // Holding CallMethod keeps the fake from answering, so the call below is still waiting for
        // its reply when the machine ends.
        fake.hold(MsgType::CallMethod);
        // The call runs on another thread because it blocks until its held request is answered or
        // the machine goes.
        auto waiting = std::async(std::launch::async, [connection] {
            uint64_t out = 0;
            uint32_t count = 1;
            return IOConnectCallScalarMethod(connection, 14, nullptr, 0, &out, &count);
        });
        // Ending the machine only after the request has arrived makes sure the call is really
        // waiting, not still unsent.
        ASSERT_TRUE(fake.waitForRequests(MsgType::CallMethod, 1));
        fake.end();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the call waits for a gone machine";
        EXPECT_EQ(waiting.get(), kIOReturnNotAttached);

        // out and count start nonzero so the checks show that a refused call reports no outputs
        // (count becomes 0).
        uint64_t out = 5;
        uint32_t count = 1;
        EXPECT_EQ(IOConnectCallScalarMethod(connection, 14, nullptr, 0, &out, &count), kIOReturnNotAttached);
        EXPECT_EQ(count, 0u);
        mach_vm_address_t address = 0;
        mach_vm_size_t size = 0;
        EXPECT_EQ(IOConnectMapMemory64(connection, 400, mach_task_self(), &address, &size, kIOMapAnywhere),
                  kIOReturnNotAttached);
        io_connect_t again = 0;
        // Calls on the service itself answer NoDevice, while calls on the open connection answer
        // NotAttached.
        EXPECT_EQ(IOServiceOpen(unit, mach_task_self(), 23, &again), kIOReturnNoDevice);
        CFMutableDictionaryRef properties = nullptr;
        EXPECT_EQ(IORegistryEntryCreateCFProperties(unit, &properties, kCFAllocatorDefault, 0), kIOReturnNoDevice);
        EXPECT_EQ(properties, nullptr);
        io_name_t name;
        EXPECT_EQ(IOObjectGetClass(unit, name), kIOReturnNoDevice);
        uint64_t id = 0;
        // The registry entry id is still answered after the loss: 7, the id the fake served the
        // unit with.
        EXPECT_EQ(IORegistryEntryGetRegistryEntryID(unit, &id), kIOReturnSuccess);
        EXPECT_EQ(id, 7u);
        // Lookups find no machine; what was held is let go.
        EXPECT_EQ(theUnit(), 0u);
        // Closing and releasing succeed once, so names held across the loss can still be let go; a
        // second time the name is unknown.
        EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
        EXPECT_EQ(IOServiceClose(connection), kIOReturnBadArgument);
        EXPECT_EQ(IOObjectRelease(unit), kIOReturnSuccess);
        EXPECT_EQ(IOObjectRelease(unit), kIOReturnBadArgument);
    });
}

namespace {

// Delegate that records how an extension request ended; every outcome callback sets ended, so the
// test can wait for any of them, and replacement is always cancelled.
struct Outcome : vqxmachine::ExtensionRequestDelegate {
    vqxmachine::ReplacementAction actionForReplacingExtension(const vqxmachine::ExtensionProperties&,
                                                              const vqxmachine::ExtensionProperties&) override
    {
        return vqxmachine::ReplacementAction::Cancel;
    }
    void requestDidFinishWithResult(int64_t) override { ended = true; }
    void requestDidFailWithError(int64_t c, const std::string& text) override
    {
        ended = true;
        code = c;
        description = text;
    }
    void requestFoundProperties(const std::vector<vqxmachine::ExtensionProperties>&) override { ended = true; }

    bool ended = false;
    int64_t code = 0;
    std::string description;
};

} // namespace

TEST(MachineGone, AnUnfinishedExtensionRequestFails)
{
    owntest::runInOwnProcess([] {
        PrivateSocket socket;
        FakeMachine fake(socket.path, {});
        auto outcome = std::make_shared<Outcome>();
        // The current run loop is passed in, and runUntil below spins that same loop while it
        // waits for an outcome.
        ASSERT_EQ(vqxmachine::submitExtensionRequest(vqxmachine::RequestKind::Properties, "com.example.dext", "",
                                                     outcome, CFRunLoopGetCurrent()),
                  kIOReturnSuccess);
        // Ending the fake right after the submit leaves the properties request without an answer
        // from the machine.
        fake.end();
        ASSERT_TRUE(runUntil([&] { return outcome->ended; })) << "the request never ends";
        EXPECT_EQ(outcome->code, vqxmachine::OSSystemExtensionErrorUnknown);
        EXPECT_EQ(outcome->description, "The machine went away before the request ended.");
    });
}
