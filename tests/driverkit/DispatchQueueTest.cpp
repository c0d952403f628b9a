// Serial queues: a nested DispatchSync onto the running queue runs at once,
// a DispatchSync onto an idle queue runs on the caller's thread, one onto a
// busy queue waits for the block, and blocks never overlap and keep their
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(DispatchQueue, SyncOntoABusyQueueWaitsForItsTurn)
{
    IODispatchQueue* defaultQueue = makeQueue("Default");
    IODispatchQueue* clientQueue = makeQueue("Client");
    std::promise<void> release, running;
    std::vector<int> order;
    defaultQueue->DispatchAsync([&] {
        running.set_value();
        release.get_future().wait();
        order.push_back(1);
    });
    running.get_future().wait();

    int result = 0;
    std::thread releaser;
    clientQueue->DispatchSync([&] {
        // Lets the running block end a little later, most likely once the
        // DispatchSync below waits; either way the order must hold.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            release.set_value();
        });
        defaultQueue->DispatchSync([&] {
            order.push_back(2);
            result = 42;
        });
        EXPECT_EQ(result, 42) << "the caller waits for the block";
        result += 1;
    });
    releaser.join();
    EXPECT_EQ(result, 43);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 })) << "behind the block already running";
    clientQueue->release();
    defaultQueue->release();
}

TEST(DispatchQueue, SyncOntoAnIdleQueueRunsOnTheCallingThreadAsTheQueue)
{
    IODispatchQueue* clientQueue = makeQueue("Client");
    IODispatchQueue* defaultQueue = makeQueue("Default");
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    bool onBoth = false, nestedOnDefault = false;
    std::vector<int> order;
    clientQueue->DispatchSync([&] {
        threads.push_back(std::this_thread::get_id());
        defaultQueue->DispatchSync([&] {
            threads.push_back(std::this_thread::get_id());
            onBoth = clientQueue->OnQueue() && defaultQueue->OnQueue();
            // Queued while the inline block runs: after it, never beside it.
            defaultQueue->DispatchAsync([&] { order.push_back(2); });
            defaultQueue->DispatchSync([&] { nestedOnDefault = defaultQueue->OnQueue(); });
            order.push_back(1);
        });
    });
    EXPECT_EQ(threads, (std::vector<std::thread::id> { caller, caller }));
    EXPECT_TRUE(onBoth);
    EXPECT_TRUE(nestedOnDefault);
    EXPECT_FALSE(clientQueue->OnQueue());
    EXPECT_FALSE(defaultQueue->OnQueue());
    defaultQueue->DispatchSync([] {});
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    defaultQueue->release();
    clientQueue->release();
}

TEST(DispatchQueue, BlocksFromManyThreadsNeverOverlapAndKeepEachSendersOrder)
{
    IODispatchQueue* queue = makeQueue("Default");
    constexpr int kThreads = 4, kBlocks = 200;
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::vector<std::vector<int>> seen(kThreads);
    auto block = [&](int sender, int index) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        seen[sender].push_back(index);
        inside.fetch_sub(1);
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                if (i % 3 == 0)
                    queue->DispatchSync([&, t, i] { block(t, i); });
                else
                    queue->DispatchAsync([&, t, i] { block(t, i); });
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    queue->DispatchSync([] {});
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kBlocks));
        for (int i = 0; i < kBlocks; ++i)
            EXPECT_EQ(seen[t][i], i) << "sender " << t;
    }
    queue->release();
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
