// A worker already on "Default" that needs another (streaming start, stop and
// reset; a client attaching from the driver's own user-client factory) calls
// it directly: the driver never dispatches from "Default" onto "Default", so
// it does not depend on how a runtime treats a queue dispatching onto itself.
#include <DriverKitStandIn/DispatchCounts.h>

#include "StreamingFixture.h"

namespace {

// With a 1/1 timebase a tick is one nanosecond, so this is one second of the test clock.
constexpr uint64_t kSecond = 1'000'000'000; // ticks on the 1/1 timebase

// Each value picks the one step the test measures; the setup before the snapshot differs by value
// so that the step has something to act on.
enum class Nesting { OpenClient, FirstReference, LastRelease, LastDetach, ErrorCheck, PowerDown, PowerOn };

class WorkerNestingTest : public StreamingFixture, public ::testing::WithParamInterface<Nesting> {};

TEST_P(WorkerNestingTest, TheInnerWorkerRunsWithoutAnotherDispatchOntoDefault)
{
    start();
    // Taken before the client opens, so the ErrorCheck case can move the clock to exactly one
    // second after attach.
    const uint64_t attached = clock().now();
    IOUserClient* client = openAudio();
    const Nesting way = GetParam();
    // FirstReference is itself the first startStreaming and OpenClient needs none, so only the
    // other five ways start streaming here.
    if (way != Nesting::OpenClient && way != Nesting::FirstReference) {
        ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
    }
    // The card must already be off for turning it on to be the measured step.
    if (way == Nesting::PowerOn) {
        ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
    }
    // The error word has to be in place before the clock moves, so the check that runs at the
    // one-second mark finds it.
    if (way == Nesting::ErrorCheck) {
        card().setErrorWord(0x10);
    }

    // Snapshot taken only after setup, so dispatches made while preparing are not counted against
    // the measured step.
    const uint64_t before = driverkit::selfDispatchCount();
    switch (way) {
    case Nesting::OpenClient:
        ASSERT_NE(openAudio(), nullptr);
        // Two clients: the one opened during setup and this one.
        EXPECT_EQ(ivars()->mAttachedClients, 2u);
        break;
    case Nesting::FirstReference:
        ASSERT_EQ(startStreaming(client), kIOReturnSuccess);
        EXPECT_TRUE(card().isStreaming());
        break;
    case Nesting::LastRelease:
        ASSERT_EQ(driver()->releaseStreaming(client), kIOReturnSuccess);
        EXPECT_FALSE(card().isStreaming());
        break;
    case Nesting::LastDetach:
        ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        EXPECT_FALSE(card().isStreaming());
        break;
    case Nesting::ErrorCheck:
        // Moving the virtual clock one second past attach is what runs the due check; the client's
        // record must show exactly one reset.
        clock().advanceTo(attached + kSecond);
        EXPECT_EQ(recordOf(client)->resetCount, 1u);
        break;
    case Nesting::PowerDown:
        ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOff), kIOReturnSuccess);
        EXPECT_FALSE(card().isStreaming());
        break;
    case Nesting::PowerOn:
        ASSERT_EQ(setPowerState(kIOServicePowerCapabilityOn), kIOReturnSuccess);
        EXPECT_TRUE(card().isStreaming());
        break;
    }
    // Whatever the step ran internally, it must have added no dispatch from "Default" onto
    // "Default".
    EXPECT_EQ(driverkit::selfDispatchCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, WorkerNestingTest,
                         ::testing::Values(Nesting::OpenClient, Nesting::FirstReference, Nesting::LastRelease,
                                           Nesting::LastDetach, Nesting::ErrorCheck, Nesting::PowerDown,
                                           Nesting::PowerOn),
                         [](const ::testing::TestParamInfo<Nesting>& info) -> std::string {
                             switch (info.param) {
                             case Nesting::OpenClient: return "OpenClient";
                             case Nesting::FirstReference: return "FirstReference";
                             case Nesting::LastRelease: return "LastRelease";
                             case Nesting::LastDetach: return "LastDetach";
                             case Nesting::ErrorCheck: return "ErrorCheck";
                             case Nesting::PowerDown: return "PowerDown";
                             case Nesting::PowerOn: return "PowerOn";
                             }
                             // Reached by none of the listed values; the switch has no default, so
                             // the lambda needs a return after it.
                             return "Unknown";
                         });

} // namespace
