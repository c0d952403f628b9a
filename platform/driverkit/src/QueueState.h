// The shared state of a dispatch queue and its thread. The thread holds the
// state too, so a queue released from its own thread ends cleanly.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <DriverKit/IODispatchQueue.h>

#include "FunctionRef.h"

namespace driverkit::detail {

struct QueueState {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    // A block of the queue runs: on the queue's thread, or inline on a caller's.
    bool running = false;
    std::thread thread;
};

// The framework's own work on a queue, as C++ callables: the same queue rules
// as DispatchSync / DispatchAsync. kIOReturnNotReady once the queue stops.
// A synchronous dispatch takes its work by reference: the caller waits.
struct QueueAccess {
    static kern_return_t sync(IODispatchQueue* queue, vqx::FunctionRef<void()> work);
    static kern_return_t async(IODispatchQueue* queue, std::function<void()> work);
    // Runs `work` at once on the calling thread as the queue's block when the
    // queue is idle, nothing is queued and the caller runs no queue's block
    // (hardware raising an interrupt); false, with nothing run, otherwise,
    // and the caller queues it.
    static bool runIfIdleFromOutside(IODispatchQueue* queue, vqx::FunctionRef<void()> work);
};

// True when the calling thread runs a block of `state` (at any depth).
bool runsOn(const QueueState* state);
// True when the calling thread runs no queue's block at all.
bool runsNoQueue();

// Threads of queues released from their own thread: they finish their
// remaining work and end; joined here.
void adoptQueueThread(std::thread thread);
void joinAdoptedQueueThreads();

} // namespace driverkit::detail
