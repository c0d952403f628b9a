// Serial queues: a nested DispatchSync onto the running queue runs at once,
// a DispatchSync from elsewhere waits for the block, blocks run in order on
// the queue's own thread, and an asynchronous block is copied and released.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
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
    __block std::vector<int> order;
    __block bool innerOnQueue = false;
    queue->DispatchSync(^{
        order.push_back(1);
        queue->DispatchSync(^{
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
    __block int result = 0;
    __block std::thread::id workerThread;
    __block std::thread::id clientThread;
    clientQueue->DispatchSync(^{
        clientThread = std::this_thread::get_id();
        defaultQueue->DispatchSync(^{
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
    __block std::vector<int> order;
    __block std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        queue->DispatchAsync(^{
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    queue->DispatchSync(^{
    });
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
    std::atomic<bool>* flag = &ran;
    queue->DispatchAsync(^{
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        *flag = true;
    });
    sim::Time::instance().waitIdle();
    EXPECT_TRUE(ran);
    queue->release();
}

TEST(DispatchQueue, ReleasedFromItsOwnThreadStillRunsWhatWasQueued)
{
    IODispatchQueue* queue = makeQueue("Default");
    std::atomic<int> ran { 0 };
    std::atomic<int>* count = &ran;
    queue->DispatchSync(^{
        queue->DispatchAsync(^{
            ++*count;
        });
        queue->release(); // the last reference goes away on the queue itself
    });
    sim::Time::instance().waitIdle();
    EXPECT_EQ(ran, 1);
}

namespace {
// Queues a block whose captures live in this frame only: a string that owns
// heap memory and a shared pointer whose count shows the block's lifetime.
void queueFromShortFrame(IODispatchQueue* queue, std::shared_ptr<int> token, std::atomic<size_t>* seen)
{
    const std::string text(100, 'x');
    __block size_t extra = 1;
    queue->DispatchAsync(^{
        *seen = text.size() + size_t(*token) + extra;
    });
    extra = 2; // the queued copy shares this __block variable
}
} // namespace

TEST(DispatchQueue, AsyncBlockIsCopiedAndReleasedOnceItHasRun)
{
    sim::Time::instance().useSimulated();
    IODispatchQueue* queue = makeQueue("Default");
    // Hold the queue until the frame that made the block has returned.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    queue->DispatchAsync(^{
        opened.wait();
    });
    auto token = std::make_shared<int>(20);
    std::atomic<size_t> seen { 0 };
    queueFromShortFrame(queue, token, &seen);
    EXPECT_EQ(token.use_count(), 2) << "the queued copy holds its captures";
    gate.set_value();
    sim::Time::instance().waitIdle();
    EXPECT_EQ(seen, 122u);
    EXPECT_EQ(token.use_count(), 1) << "the copy was released after it ran";
    queue->release();
}
