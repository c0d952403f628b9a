// A streaming program in its own process: it sees the transfer indices
// advance at the card's rate and its own pattern looped back, and after it
// closes the unit has all its channels again and the card has stopped.
#include "MachineHarness.h"

#include <gtest/gtest.h>

using namespace machinetest;

struct StreamingCase {
    const char* name;
    const char* card;
    std::vector<std::string> arguments;
    int maxChannels;
};

// Parameters show by name in test listings.
void PrintTo(const StreamingCase& c, std::ostream* os) { *os << c.name; }

class StreamingClient : public ::testing::TestWithParam<StreamingCase> { };

TEST_P(StreamingClient, SeesTransfersAtTheCardRateAndItsPatternLoopedBack)
{
    TestMachine machine({ { GetParam().card } });
    ASSERT_TRUE(machine.running());

    auto [status, output] = machine.run("streaming_client", GetParam().arguments);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("loopback_frames=12288 mismatched=0"), std::string::npos) << output;

    EXPECT_TRUE(waitUntil([&] { return !machine.streaming(0); }));
    auto units = machine.channelsAvailable();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].second, GetParam().maxChannels);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, StreamingClient,
    ::testing::Values(StreamingCase { "FourChannelsAt44k", "16", { "-n", "4", "-f", "2" }, 16 }, // 32 frames a transfer
                      StreamingCase { "AllChannelsAt192k", "16", { "-n", "16", "-r", "192000" }, 16 }, // 128 frames
                      StreamingCase { "EightChannelModelAt96k", "8", { "-n", "8", "-r", "96000" }, 8 }),
    [](const auto& info) { return std::string(info.param.name); });
