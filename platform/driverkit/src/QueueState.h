// The shared state of a dispatch queue and its thread. The thread holds the
// state too, so a queue released from its own thread ends cleanly.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// Threads of queues released from their own thread: they finish their
// remaining work and end; joined here.
void adoptQueueThread(std::thread thread);
void joinAdoptedQueueThreads();

} // namespace driverkit::detail
