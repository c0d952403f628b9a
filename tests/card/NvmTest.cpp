/*
 * Exercises the NVM control register at 0x700 and the calibration store behind the pointer and
 * data registers. A command is taken only right after an arming write of 1, and an unknown command
 * disarms. 0x10 sets the ready bit after the configured delay, 8 commits the words written through
 * the data register, and 0 erases the firmware image. readCalibration resets the pointer and then
 * relies on the data register's auto-increment.
 */
#include "CardTestSupport.h"

namespace vcard::test {
namespace {

class NvmTest : public CardTest {
protected:
    static constexpr uint32_t kNvm = 0x700;

    // Each data read returns one word and advances the pointer. So n reads return words 0 to n-1
    // and leave the pointer at n.
    std::vector<uint32_t> readCalibration(VirtualCard& card, size_t words = kCalibrationWords)
    {
        wr(card, reg::kCalibrationPointer, 0);
        std::vector<uint32_t> out;
        for (size_t i = 0; i < words; ++i)
            out.push_back(rd(card, reg::kCalibrationData));
        return out;
    }
};

TEST_F(NvmTest, LoadCommandSetsReadyAfterTheConfiguredDelay)
{
    CardConfig config;
    config.calibrationReadyDelayUs = 120;
    auto card = makeCard(config);
    // Before any command the register reads 0.
    EXPECT_EQ(rd(*card, kNvm), 0u);
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 0x10);
    EXPECT_EQ(rd(*card, kNvm) & reg::kNvmCalibrationReady, 0u);
    advanceMicroseconds(119);
    // With a 120 µs delay the bit is still clear at 119 µs.
    EXPECT_EQ(rd(*card, kNvm) & reg::kNvmCalibrationReady, 0u);
    // A driver's busy wait (IODelay) moves time on without firing events; the
    // ready bit follows the clock all the same.
    sim::Time::instance().delayMicroseconds(1);
    EXPECT_EQ(rd(*card, kNvm) & reg::kNvmCalibrationReady, reg::kNvmCalibrationReady);
}

TEST_F(NvmTest, CommandsNeedTheArmingWrite)
{
    auto card = makeCard();
    wr(*card, kNvm, 0x10); // not armed
    EXPECT_EQ(rd(*card, kNvm), 0u);
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 0x55); // unknown command disarms
    wr(*card, kNvm, 0x10);
    EXPECT_EQ(rd(*card, kNvm), 0u);
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 0x10);
    EXPECT_EQ(rd(*card, kNvm), reg::kNvmCalibrationReady);
}

TEST_F(NvmTest, NeverReadyInjectionKeepsTheBitClear)
{
    auto card = makeCard();
    // With this injection the bit stays clear even 1000 µs later, well past the default delay.
    card->setCalibrationNeverReady(true);
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 0x10);
    advanceMicroseconds(1000);
    EXPECT_EQ(rd(*card, kNvm), 0u);
}

TEST_F(NvmTest, DataRegisterReadsTheStoreWithAutoIncrement)
{
    CardConfig config;
    for (uint32_t i = 0; i < kCalibrationWords; ++i)
        config.calibration[i] = 0x1000 + i;
    auto card = makeCard(config);
    // Reading one word past the store returns 0, yet the pointer still advances to
    // kCalibrationWords + 1.
    auto words = readCalibration(*card, kCalibrationWords + 1);
    for (uint32_t i = 0; i < kCalibrationWords; ++i)
        EXPECT_EQ(words[i], 0x1000 + i);
    EXPECT_EQ(words[kCalibrationWords], 0u) << "past the store";
    EXPECT_EQ(rd(*card, reg::kCalibrationPointer), kCalibrationWords + 1);
}

TEST_F(NvmTest, CommitStoresTheWordsWrittenAndKeepsTheRest)
{
    auto card = makeCard();
    auto before = card->calibrationStore();
    wr(*card, reg::kCalibrationPointer, 0);
    for (uint32_t v : { 0xA1u, 0xA2u, 0xA3u })
        wr(*card, reg::kCalibrationData, v);
    EXPECT_EQ(card->calibrationStore(), before) << "nothing before the commit";
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 8);

    auto after = card->calibrationStore();
    EXPECT_EQ(after[0], 0xA1u);
    EXPECT_EQ(after[2], 0xA3u);
    // Word 3 was not written after the pointer reset, so the commit keeps its old value.
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(readCalibration(*card, 3), (std::vector<uint32_t> { 0xA1, 0xA2, 0xA3 }));

    // Words beyond the 64-word store are taken and dropped.
    wr(*card, reg::kCalibrationPointer, 0);
    // Of the 75 writes, words 0 to 63 fill the store and words 64 to 74 are dropped. The last
    // stored word is 0xB00 + 63.
    for (uint32_t i = 0; i < 75; ++i)
        wr(*card, reg::kCalibrationData, 0xB00 + i);
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 8);
    EXPECT_EQ(card->calibrationStore()[63], 0xB00u + 63);
}

TEST_F(NvmTest, OlderFirmwareTakesTheCalibrationCommitAt0x700Too)
{
    CardConfig config;
    config.firmwareVersion = 0x1000007;
    auto card = makeCard(config);
    wr(*card, reg::kCalibrationPointer, 0);
    wr(*card, reg::kCalibrationData, 0xC1);
    // The commit is sent through 0x700 even though this firmware's layout puts its NVM control at
    // 0x100.
    wr(*card, kNvm, 1);
    wr(*card, kNvm, 8);
    EXPECT_EQ(card->calibrationStore()[0], 0xC1u);
    // Its layout's own NVM control at 0x100 still loads the calibration.
    wr(*card, 0x100, 1);
    wr(*card, 0x100, 0x10);
    EXPECT_EQ(rd(*card, 0x100) & reg::kNvmCalibrationReady, reg::kNvmCalibrationReady);
}

TEST_F(NvmTest, EraseClearsTheImageOnlyWhenArmed)
{
    auto card = makeCard();
    // Put something in the image through the update path.
    HostBuffer data(16), desc(32);
    // The writes below put 16 bytes of 0x5A into the image through the update path, so the erase
    // has something to clear.
    data.bytes.assign(16, 0x5A);
    writeDescriptor(desc, 0, 16, data.bus, 0);
    wr(*card, reg::kCalibrationPointer, 0); // unrelated traffic
    wr(*card, 0x70C, 0);
    wr(*card, 0x70C, 1);
    wr(*card, 0x4080, uint32_t(desc.bus), 1);
    wr(*card, 0x4084, uint32_t(desc.bus >> 32), 1);
    wr(*card, 0x0004, 0x00F83E1F, 1);
    advanceMicroseconds(VirtualCard::kUpdateTransferMicroseconds);
    ASSERT_EQ(card->nvmImage().size(), 16u);

    // 0 without the arming write is ignored. After 1, the arming survives an unrelated
    // audio-control write, and the following 0 erases the image.
    wr(*card, kNvm, 0);
    EXPECT_EQ(card->nvmImage().size(), 16u) << "0 alone is no command";
    wr(*card, kNvm, 1);
    wr(*card, reg::kAudioControl, 0); // the driver's erase touches audio control in between
    wr(*card, kNvm, 0);
    EXPECT_TRUE(card->nvmImage().empty());
}

} // namespace
} // namespace vcard::test
