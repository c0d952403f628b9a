// A named interval timer on the mach absolute clock, kept for diagnostics.
#pragma once

#include <cstdint>
#include <DriverKit/IOLib.h>

class com_tarvo_audio_VQXDriver_KernelTimer {
public:
    com_tarvo_audio_VQXDriver_KernelTimer();
    ~com_tarvo_audio_VQXDriver_KernelTimer();

    // For an instance inside a zero-filled record that was never constructed.
    void Init();
    void SetName(const char* name);
    void StartTiming();
    void StopTiming();
    void SetStopTime(uint64_t machTime);
    void ReportTiming();

    char mName[40];
    uint64_t mStart;
    uint64_t mStop;
    uint64_t mElapsedNs;
    mach_timebase_info_data_t mTimebase;
};

// Stores mach_absolute_time() in clock ticks (not converted).
void Tarvo_KernelTimer_GetUptime_ns(uint64_t* uptime);
