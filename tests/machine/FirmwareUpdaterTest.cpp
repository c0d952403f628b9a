// A firmware updater in its own process sends an image through the update
// connection section by section; the card's NVM then holds exactly the image.
#include "MachineHarness.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace machinetest;

namespace {

std::vector<uint8_t> nvmImage(TestMachine& machine)
{
    std::vector<uint8_t> image;
    for (;;) {
        auto chunk = machine.control("nvm", { "0", std::to_string(image.size()), "65536" });
        if (chunk.status != 0 || chunk.data.empty())
            return image;
        image.insert(image.end(), chunk.data.begin(), chunk.data.end());
    }
}

} // namespace

class FirmwareUpdater : public ::testing::TestWithParam<size_t> { };

TEST_P(FirmwareUpdater, CardNvmHoldsTheImageSent)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    std::vector<uint8_t> image(GetParam());
    uint32_t x = 0x12345678;
    for (auto& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    std::string path = machine.folder() + "/image.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    auto [status, output] = machine.run("firmware_updater", { path });
    ASSERT_EQ(status, 0) << output;
    size_t sections = (image.size() + 4095) / 4096;
    EXPECT_NE(output.find("sections=" + std::to_string(sections)), std::string::npos) << output;
    EXPECT_EQ(nvmImage(machine), image);
}

// Whole sections, a short last section, a single byte.
INSTANTIATE_TEST_SUITE_P(Images, FirmwareUpdater, ::testing::Values(3 * 4096, 10000, 1));
