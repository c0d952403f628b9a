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

namespace driverkit::detail {

struct QueueState {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
};

// The framework's own work on a queue, as C++ callables: the same queue rules
// as DispatchSync / DispatchAsync. kIOReturnNotReady once the queue stops.
struct QueueAccess {
    static kern_return_t sync(IODispatchQueue* queue, std::function<void()> work);
    static kern_return_t async(IODispatchQueue* queue, std::function<void()> work);
};

// Threads of queues released from their own thread: they finish their
// remaining work and end; joined here.
void adoptQueueThread(std::thread thread);
void joinAdoptedQueueThreads();

} // namespace driverkit::detail
