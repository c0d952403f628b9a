// The card's non-volatile memory: the firmware image that update sections are
// appended to, the 64-word calibration store, and the command, pointer/data
// and update-start registers that reach them.
//
// Commands are two writes to NVM control: 1 arms, the next word is the
// command (0x10 load calibration, 8 commit the words written through the data
// register, 0 erase the image). A word that is neither 1 nor a known command
// disarms. Update start: 0 then 1 enters update mode; 0 leaves it.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CardConfig.h"

namespace vcard {

class NvmStore {
public:
    static constexpr size_t kImageCapacity = 16u << 20; // bytes; later bytes are dropped

    explicit NvmStore(const std::array<uint32_t, kCalibrationWords>& calibration);

    // `now` and `readyDelay` in sim::Time ticks.
    void writeControl(uint32_t value, uint64_t now, uint64_t readyDelay);
    uint32_t readControl(uint64_t now) const;

    void writePointer(uint32_t value) { mPointer = value; }
    uint32_t pointer() const { return mPointer; }
    void writeData(uint32_t value);
    uint32_t readData();

    void writeUpdateStart(uint32_t value);
    uint32_t updateStartRegister() const { return mUpdateStartRegister; }
    bool updateMode() const { return mUpdateMode; }

    void appendToImage(const uint8_t* bytes, size_t length);
    const std::vector<uint8_t>& image() const { return mImage; }
    const std::array<uint32_t, kCalibrationWords>& calibration() const { return mCalibration; }

    void setCalibrationNeverReady(bool never) { mNeverReady = never; }

private:
    std::vector<uint8_t> mImage;
    std::array<uint32_t, kCalibrationWords> mCalibration;
    std::array<uint32_t, kCalibrationWords> mStaged {};
    std::bitset<kCalibrationWords> mStagedWritten;
    uint32_t mPointer = 0;
    bool mArmed = false;
    bool mLoaded = false;       // a load command was given
    uint64_t mReadyAt = 0;      // ticks from which the load reads ready
    bool mNeverReady = false;
    bool mUpdateStartArmed = false;
    bool mUpdateMode = false;
    uint32_t mUpdateStartRegister = 0;
};

} // namespace vcard
