/*
 * Times one interval on the mach absolute clock. StartTiming records the start tick. StopTiming or
 * SetStopTime records the stop tick and turns the difference into nanoseconds, using the timebase
 * fetched by the constructor or by Init. The name is kept as a bounded, zero-filled string.
 */
#include "KernelTimer.h"

#include <DriverKit/IOLib.h>
#include <cstring>

com_tarvo_audio_VQXDriver_KernelTimer::com_tarvo_audio_VQXDriver_KernelTimer()
    : mStart(0), mStop(0), mElapsedNs(0), mTimebase{}
{
    std::memset(mName, 0, sizeof(mName));
    mach_timebase_info(&mTimebase);
}

com_tarvo_audio_VQXDriver_KernelTimer::~com_tarvo_audio_VQXDriver_KernelTimer() = default;

void com_tarvo_audio_VQXDriver_KernelTimer::Init()
{
    mach_timebase_info(&mTimebase);
}

void com_tarvo_audio_VQXDriver_KernelTimer::SetName(const char* name)
{
    // A null name is stored as an empty string. strlcpy truncates to 39 characters and always
    // terminates.
    strlcpy(mName, name ? name : "", sizeof(mName));
}

void com_tarvo_audio_VQXDriver_KernelTimer::StartTiming()
{
    mStart = mach_absolute_time();
}

void com_tarvo_audio_VQXDriver_KernelTimer::StopTiming()
{
    SetStopTime(mach_absolute_time());
}

void com_tarvo_audio_VQXDriver_KernelTimer::SetStopTime(uint64_t machTime)
{
    mStop = machTime;
    // Unsigned on purpose: a stop before the start wraps instead of going negative.
    mElapsedNs = (mStop - mStart) * mTimebase.numer / mTimebase.denom;
}

void com_tarvo_audio_VQXDriver_KernelTimer::ReportTiming()
{
    // Diagnostics only: nothing reads the measured interval.
}

void Tarvo_KernelTimer_GetUptime_ns(uint64_t* uptime)
{
    if (uptime) {
        *uptime = mach_absolute_time();
    }
}
