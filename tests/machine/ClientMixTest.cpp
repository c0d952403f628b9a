// Several processes use the audio and update connections of two units in a
// random but seeded order, closing update connections with sections on the
// channel and exiting with connections open. Once they are gone, the
// driver holds no buffer beyond its own.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace machinetest;

namespace {

// "driver buffers: N" from the machine's list; -1 when missing.
long driverBuffers(TestMachine& machine)
{
    const std::string text = machine.control("list").text;
    const std::string key = "driver buffers: ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

} // namespace

TEST(ClientMix, NothingStaysOpenAfterEveryClientHasGone)
{
    TestMachine machine(MachineSetup({ "16", "8" }));
    ASSERT_TRUE(machine.running());
    const long atRest = driverBuffers(machine);
    ASSERT_GT(atRest, 0) << machine.control("list").text;

    std::vector<std::unique_ptr<Process>> clients;
    for (const char* seed : { "11", "23", "37", "41" })
        clients.push_back(machine.start("client_mix", { seed, "3000" }));
    for (auto& client : clients) {
        auto status = client->wait(60s);
        ASSERT_TRUE(status.has_value()) << client->output();
        EXPECT_EQ(*status, 0) << client->output();
    }

    EXPECT_TRUE(waitUntil([&] { return machine.control("list").text.find("connections: 0") != std::string::npos; }));
    // A section whose end no interrupt reports is let go within the
    // driver's one-second limit.
    EXPECT_TRUE(waitUntil([&] { return driverBuffers(machine) == atRest; }, 5s))
        << driverBuffers(machine) << " driver buffers open, " << atRest << " at rest";

    // Both units still serve an updater.
    for (const char* unit : { "0", "1" }) {
        std::string path = machine.folder() + "/image.bin";
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::vector<unsigned char> image(5000, 0x5A);
        std::fwrite(image.data(), 1, image.size(), file);
        std::fclose(file);
        auto [status, output] = machine.run("firmware_updater", { path, unit });
        EXPECT_EQ(status, 0) << unit << ": " << output;
    }
}
