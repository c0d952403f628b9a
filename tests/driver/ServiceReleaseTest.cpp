// A service that has been stopped is freed: its dispatch sources hold its
// actions and every action holds the service, so the driver must let them go
// in Stop. Whatever ran before (clients, streaming, an update), termination or
// removal of the card leaves nothing holding the service.
#include <DriverKitStandIn/WeakReference.h>

#include <string>

#include "ClientTestSupport.h"

namespace {

constexpr uint64_t kTwoSeconds = 2'000'000'000; // ticks on the 1/1 timebase

enum class History { Idle, StreamedAndClosed, Streaming, UpdateRunning };

struct ReleaseCase {
    const char* name;
    History history;
    bool removeCard; // else the service is terminated
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServiceReleaseTest : public ClientFixture, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    void live(History history)
    {
        if (history == History::Idle) {
            return;
        }
        if (history == History::UpdateRunning) {
            IOUserClient* client = openUpdate();
            ASSERT_NE(client, nullptr);
            ASSERT_EQ(call(client, method_StartUpdate), kIOReturnSuccess);
            return;
        }
        IOUserClient* client = openAudio();
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(requestChannels(client, 2, 0), kIOReturnSuccess);
        ASSERT_EQ(driver()->retainStreaming(client), kIOReturnSuccess);
        advanceTicks(kTwoSeconds); // timing interrupts and status ticks are delivered
        if (history == History::StreamedAndClosed) {
            ASSERT_EQ(closeClient(client), kIOReturnSuccess);
        }
    }
};

} // namespace

TEST_P(ServiceReleaseTest, StoppedServiceIsFreed)
{
    start();
    live(GetParam().history);
    driverkit::WeakReference service(driver());
    ASSERT_TRUE(service.alive());

    if (GetParam().removeCard) {
        ASSERT_EQ(runtime().removePciFunction(nub()), kIOReturnSuccess);
    } else {
        ASSERT_EQ(runtime().terminateService(driver()), kIOReturnSuccess);
    }
    clock().waitIdle();
    EXPECT_FALSE(service.alive()) << "something still holds the stopped service";
}

INSTANTIATE_TEST_SUITE_P(Histories, ServiceReleaseTest,
                         ::testing::Values(ReleaseCase{"Idle", History::Idle, false},
                                           ReleaseCase{"AfterAStreamWhoseClientClosed", History::StreamedAndClosed, false},
                                           ReleaseCase{"WhileAClientStreams", History::Streaming, false},
                                           ReleaseCase{"WhileAnUpdateRuns", History::UpdateRunning, false},
                                           ReleaseCase{"CardRemovedWhileAClientStreams", History::Streaming, true}),
                         [](const auto& info) { return std::string(info.param.name); });
