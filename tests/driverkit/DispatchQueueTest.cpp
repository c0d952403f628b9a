// Serial queues: a nested DispatchSync onto the running queue runs at once,
// a DispatchSync from elsewhere waits for the block, blocks run in order on
// the queue's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <DriverKit/IODispatchQueue.h>

#include "SimTime.h"

namespace {

IODispatchQueue* makeQueue(const char* name)
{
    IODispatchQueue* queue = nullptr;
    EXPECT_EQ(IODispatchQueue::Create(name, 0, 0, &queue), kIOReturnSuccess);
    return queue;
}

} // namespace

TEST(DispatchQueue, NestedSyncOnTheSameQueueRunsInline)
{
    IODispatchQueue* queue = makeQueue("Default");
    std::vector<int> order;
    bool innerOnQueue = false;
    queue->DispatchSync([&] {
        order.push_back(1);
        queue->DispatchSync([&] {
            innerOnQueue = queue->OnQueue();
            order.push_back(2);
        });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_TRUE(innerOnQueue);
    EXPECT_FALSE(queue->OnQueue());
    queue->release();
}

TEST(DispatchQueue, SyncFromAnotherQueueWaitsForTheResult)
{
    IODispatchQueue* defaultQueue = makeQueue("Default");
    IODispatchQueue* clientQueue = makeQueue("Client");
    int result = 0;
    std::thread::id workerThread;
    std::thread::id clientThread;
    clientQueue->DispatchSync([&] {
        clientThread = std::this_thread::get_id();
        defaultQueue->DispatchSync([&] {
            workerThread = std::this_thread::get_id();
            // Slow enough that a caller that did not wait would miss it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = 42;
        });
        EXPECT_EQ(result, 42);
        result += 1;
    });
    EXPECT_EQ(result, 43);
    EXPECT_NE(workerThread, clientThread);
    EXPECT_NE(workerThread, std::this_thread::get_id());
    clientQueue->release();
    defaultQueue->release();
}

TEST(DispatchQueue, AsyncBlocksRunInOrderOnOneThread)
{
    IODispatchQueue* queue = makeQueue("Default");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        queue->DispatchAsync([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    queue->DispatchSync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    queue->release();
}

TEST(DispatchQueue, QueuedWorkCountsForSimulatedTimeQuiescence)
{
    sim::Time::instance().useSimulated();
    IODispatchQueue* queue = makeQueue("Default");
    std::atomic<bool> ran { false };
    queue->DispatchAsync([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
    });
    sim::Time::instance().waitIdle();
    EXPECT_TRUE(ran);
    queue->release();
}

TEST(DispatchQueue, ReleasedFromItsOwnThreadStillRunsWhatWasQueued)
{
    IODispatchQueue* queue = makeQueue("Default");
    std::atomic<int> ran { 0 };
    queue->DispatchSync([&] {
        queue->DispatchAsync([&] { ++ran; });
        queue->release(); // the last reference goes away on the queue itself
    });
    sim::Time::instance().waitIdle();
    EXPECT_EQ(ran, 1);
}
