// A one-shot timer on the mach clock that sends its action on its queue.
#pragma once

#include <cstdint>
#include <memory>

#include <DriverKit/IODispatchSource.h>

class IODispatchQueue;
class OSAction;

namespace driverkit::detail {
struct TimerState;
}

// The record delivered with the handler action's msgid.
struct IOTimerDispatchSource_TimerOccurred_Args {
    OSAction* action;
    uint64_t time; // mach time at which the timer fired
};
constexpr uint64_t IOTimerDispatchSource_TimerOccurred_ID = 0x4F2D'7C1E'A3B5'0101ull;

// The clock a wake's deadline is on (WakeAtTime's options): mach_absolute_time.
enum : uint64_t {
    kIOTimerClockMachAbsoluteTime = 0xC8,
};

class IOTimerDispatchSource : public IODispatchSource {
public:
    static kern_return_t Create(IODispatchQueue* queue, IOTimerDispatchSource** source);

    kern_return_t SetHandler(OSAction* action);
    // Asks for one wake at `deadline` on the clock `options` names
    // (kIOTimerClockMachAbsoluteTime; anything else is kIOReturnBadArgument
    // and changes nothing); replaces a pending wake. A wake asked for while
    // disabled waits for SetEnable(true). The leeway is not used.
    kern_return_t WakeAtTime(uint64_t options, uint64_t deadline, uint64_t leeway);
    // Disabling drops a pending wake.
    kern_return_t SetEnable(bool enable) override;
    // Ends the source for good. A source freed while enabled with a wake
    // pending, not cancelled, is reported as a fault (<DriverKitStandIn/Faults.h>).
    kern_return_t Cancel(IODispatchSourceCancelHandler handler) override;

    // Stand-in only, for tests: the next wake that fires reaches the queue
    // `ticks` later on the platform clock, as behind a busy queue; the
    // handler still gets the time at which the wake fired.
    void DelayNextDelivery(uint64_t ticks);

protected:
    void free() override;

private:
    std::shared_ptr<driverkit::detail::TimerState> mState;
};
