// An action target for the dispatch-source tests: records every timer or
// interrupt message it gets, with the time it carried and whether it ran on
// the expected queue. A timer handler can re-arm its source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <DriverKit/DriverKit.h>

// Message IDs share the class ID in their high bits and differ only in their low bits.
constexpr uint64_t ActionRecorder_Class_ID = 0x7E57'0000'0000'0000ull;
constexpr uint64_t ActionRecorder_TimerOccurred_ID = ActionRecorder_Class_ID | 1;
constexpr uint64_t ActionRecorder_InterruptOccurred_ID = ActionRecorder_Class_ID | 2;

class ActionRecorder : public OSObject {
    using super = OSObject;

public:
    struct Event {
        uint64_t time;
        uint64_t count;
        bool onQueue;
        std::thread::id thread; // where the handler ran
    };

    // Static and atomic, so tests can count frees and deliveries across every recorder and from
    // any thread, even after the object is gone.
    static inline std::atomic<int> freed { 0 };
    static inline std::atomic<int> deliveries { 0 };

    // May be null, in which case each event records onQueue as false.
    IODispatchQueue* queue = nullptr; // not retained

    void free() override
    {
        ++freed;
        super::free();
    }
    std::function<void(uint64_t time)> onTimer;

    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    // Routes by msgid; any message that is neither a timer nor an interrupt message goes to
    // OSObject's handler.
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc)
    {
        auto* me = static_cast<ActionRecorder*>(self);
        switch (rpc.msgid) {
        case ActionRecorder_TimerOccurred_ID: {
            auto* args = static_cast<IOTimerDispatchSource_TimerOccurred_Args*>(rpc.args);
            // Timer messages carry no count, so 0 is recorded; onTimer runs after recording, so a
            // re-arm it makes cannot come before the event is stored.
            me->record(args->time, 0);
            if (me->onTimer)
                me->onTimer(args->time);
            return kIOReturnSuccess;
        }
        case ActionRecorder_InterruptOccurred_ID: {
            auto* args = static_cast<IOInterruptDispatchSource_InterruptOccurred_Args*>(rpc.args);
            me->record(args->time, args->count);
            return kIOReturnSuccess;
        }
        default:
            return super::_Dispatch(self, rpc);
        }
    }

    OSAction* makeAction(uint64_t msgid)
    {
        OSAction* action = nullptr;
        // Binds the action to this object under the recorder's class ID, so that deliveries arrive
        // through _Dispatch with msgid; a failed create returns null.
        OSAction::CreateWithTypeName(this, ActionRecorder_Class_ID, msgid, 8, "OSAction_ActionRecorder", &action);
        return action;
    }

    std::vector<Event> events()
    {
        // Returns a copy made under the lock, so a test can read while handlers still record on
        // other threads.
        std::lock_guard lock(mMutex);
        return mEvents;
    }

private:
    void record(uint64_t time, uint64_t count)
    {
        // Atomic, so it is counted outside the lock.
        ++deliveries;
        std::lock_guard lock(mMutex);
        mEvents.push_back(Event { time, count, queue && queue->OnQueue(), std::this_thread::get_id() });
    }

    std::mutex mMutex;
    std::vector<Event> mEvents;
};
