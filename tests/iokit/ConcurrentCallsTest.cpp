// Method calls made from several threads at once share the process's one
// link to the machine: each caller gets the answer to its own request,
// whichever thread takes it off the socket. Runs in a process of its own
// (the link follows one socket), against a fake machine whose methods answer
// the number of the connection they were called on.
#include "ClientScenario.h"
#include "FakeMachine.h"

#include "../status_app/OwnProcessScenario.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(ConcurrentCalls, EachCallerGetsTheAnswerToItsOwnRequest)
{
    owntest::runInOwnProcess([] {
        iokittest::PrivateSocket socket;
        iokittest::FakeMachine fake(socket.path, { 7 });
        const io_service_t unit = iokittest::theUnit();
        ASSERT_NE(unit, 0u);
        constexpr unsigned kCallers = 4;
        constexpr unsigned kCallsEach = 300;
        std::vector<io_connect_t> connections(kCallers);
        for (auto& connection : connections) // numbered 1, 2, ... by the fake, in this order
            ASSERT_EQ(IOServiceOpen(unit, mach_task_self(), 23, &connection), kIOReturnSuccess);

        std::atomic<unsigned> wrong { 0 };
        std::vector<std::thread> callers;
        for (unsigned i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                for (unsigned call = 0; call < kCallsEach; ++call) {
                    uint64_t out = 0;
                    uint32_t count = 1;
                    if (IOConnectCallScalarMethod(connections[i], 14, nullptr, 0, &out, &count) != kIOReturnSuccess
                        || count != 1 || out != i + 1)
                        ++wrong;
                }
            });
        }
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(wrong.load(), 0u);
        for (auto connection : connections)
            EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
        IOObjectRelease(unit);
    });
}
