/*
 * Implements the NVM command sequence and the calibration pointer/data port. Control writes arm
 * first and then run one command. Data writes only stage words, which a commit copies into the
 * calibration store, while data reads return the committed words. The pointer advances on every
 * data access, in either direction, and stops at UINT32_MAX, so it never wraps back into the
 * store.
 */
#include "NvmStore.h"

#include <algorithm>

#include "CardRegisters.h"

namespace vcard {

NvmStore::NvmStore(const std::array<uint32_t, kCalibrationWords>& calibration)
    : mCalibration(calibration)
{
}

void NvmStore::writeControl(uint32_t value, uint64_t now, uint64_t readyDelay)
{
    if (value == reg::kNvmArm) {
        mArmed = true;
        return;
    }
    if (!mArmed)
        return;
    // Whatever word follows the arming 1 disarms, even an unknown command, so each further command
    // needs its own 1.
    mArmed = false;
    switch (value) {
    case reg::kNvmLoadCalibration:
        mLoaded = true;
        // Readiness depends only on time. With now 1000 and a delay of 500, readControl reports
        // ready from tick 1500 on.
        mReadyAt = now + readyDelay;
        break;
    case reg::kNvmCommitCalibration:
        for (size_t i = 0; i < kCalibrationWords; ++i)
            if (mStagedWritten[i])
                mCalibration[i] = mStaged[i];
        // Slots not written since the last commit keep their stored values, and a second commit
        // with no new data writes changes nothing.
        mStagedWritten.reset();
        break;
    case reg::kNvmErase:
        mImage.clear();
        break;
    default:
        break;
    }
}

uint32_t NvmStore::readControl(uint64_t now) const
{
    bool ready = mLoaded && !mNeverReady && now >= mReadyAt;
    return ready ? reg::kNvmCalibrationReady : 0;
}

void NvmStore::writeData(uint32_t value)
{
    if (mPointer < kCalibrationWords) {
        mStaged[mPointer] = value;
        mStagedWritten[mPointer] = true;
    }
    if (mPointer != UINT32_MAX)
        ++mPointer;
}

uint32_t NvmStore::readData()
{
    uint32_t value = mPointer < kCalibrationWords ? mCalibration[mPointer] : 0;
    if (mPointer != UINT32_MAX)
        ++mPointer;
    return value;
}

void NvmStore::writeUpdateStart(uint32_t value)
{
    mUpdateStartRegister = value;
    if (value == 0) {
        mUpdateMode = false;
        // Only a 1 that directly follows a 0 enters update mode. Any other value cancels a pending
        // 0 and leaves update mode as it was.
        mUpdateStartArmed = true;
    } else if (value == 1 && mUpdateStartArmed) {
        mUpdateMode = true;
        mUpdateStartArmed = false;
    } else {
        mUpdateStartArmed = false;
    }
}

void NvmStore::appendToImage(const uint8_t* bytes, size_t length)
{
    // Bytes beyond the capacity are dropped. With 10 bytes of room left, a 16-byte append keeps
    // only its first 10.
    size_t room = kImageCapacity - std::min(kImageCapacity, mImage.size());
    mImage.insert(mImage.end(), bytes, bytes + std::min(length, room));
}

} // namespace vcard
