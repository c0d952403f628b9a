// Serial queues: a nested DispatchSync onto the running queue runs at once
// (and is counted), a DispatchSync onto an idle queue runs on the caller's
// thread, one onto a busy queue waits for the block, blocks never overlap and
// keep their order, and an asynchronous block is copied and released.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <DriverKit/IODispatchQueue.h>
#include <DriverKitStandIn/DispatchCounts.h>

#include "SimTime.h"

namespace {

// A failed Create is recorded as a test failure without stopping the test, and the pointer is
// returned as Create left it, starting from null.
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
    IODispatchQueue* other = makeQueue("Other");
    // Takes the counter's current value so that the check at the end measures only the dispatches
    // this test makes, whatever earlier tests added.
    const uint64_t selfDispatches = driverkit::selfDispatchCount();
    // __block lets every block append to this one vector; without it each block would hold its own
    // const copy.
    __block std::vector<int> order;
    __block bool innerOnQueue = false;
    // The trace is 1, then 2 from the nested DispatchSync onto the queue already running (it runs
    // at once), then 3 from the idle other queue, then 4 back in the outer block.
    queue->DispatchSync(^{
        order.push_back(1);
        queue->DispatchSync(^{
            innerOnQueue = queue->OnQueue();
            order.push_back(2);
        });
        other->DispatchSync(^{
            order.push_back(3);
        });
        order.push_back(4);
    });
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_TRUE(innerOnQueue);
    EXPECT_FALSE(queue->OnQueue());
    // Only the inner DispatchSync targets the queue it runs on. The one onto other does not count,
    // and neither does the outer call made from outside any queue.
    EXPECT_EQ(driverkit::selfDispatchCount(), selfDispatches + 1) << "only the dispatch onto the queue it ran on";
    other->release();
    queue->release();
}

TEST(DispatchQueue, SyncOntoABusyQueueWaitsForItsTurn)
{
    IODispatchQueue* defaultQueue = makeQueue("Default");
    IODispatchQueue* clientQueue = makeQueue("Client");
    // The promises reach the blocks through raw pointers because a block copies the C++ objects it
    // captures, and std::promise cannot be copied.
    std::promise<void> release, running;
    std::promise<void>* releasePtr = &release;
    std::promise<void>* runningPtr = &running;
    __block std::vector<int> order;
    // Signals that it is running, then keeps defaultQueue busy until release is set, so the later
    // DispatchSync meets a busy queue.
    defaultQueue->DispatchAsync(^{
        runningPtr->set_value();
        releasePtr->get_future().wait();
        order.push_back(1);
    });
    // Makes sure the block already runs before anything else is queued behind it.
    running.get_future().wait();

    __block int result = 0;
    // Assigned inside the block through releaserPtr and joined after the DispatchSync returns, so
    // the thread never outlives this frame.
    std::thread releaser;
    std::thread* releaserPtr = &releaser;
    clientQueue->DispatchSync(^{
        // Lets the running block end a little later, most likely once the
        // DispatchSync below waits; either way the order must hold.
        *releaserPtr = std::thread([releasePtr] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            releasePtr->set_value();
        });
        defaultQueue->DispatchSync(^{
            order.push_back(2);
            result = 42;
        });
        EXPECT_EQ(result, 42) << "the caller waits for the block";
        result += 1;
    });
    releaser.join();
    EXPECT_EQ(result, 43);
    // 1 before 2 shows the DispatchSync was queued behind the running block instead of running
    // beside it.
    EXPECT_EQ(order, (std::vector<int> { 1, 2 })) << "behind the block already running";
    clientQueue->release();
    defaultQueue->release();
}

TEST(DispatchQueue, SyncOntoAnIdleQueueRunsOnTheCallingThreadAsTheQueue)
{
    IODispatchQueue* clientQueue = makeQueue("Client");
    IODispatchQueue* defaultQueue = makeQueue("Default");
    // Both queues are idle, so both DispatchSync calls below are expected to run their blocks on
    // this thread.
    std::thread::id caller = std::this_thread::get_id();
    __block std::vector<std::thread::id> threads;
    __block bool onBoth = false, nestedOnDefault = false;
    __block std::vector<int> order;
    // Both blocks run inline, so both queues report OnQueue at the same time. The nested
    // DispatchSync onto defaultQueue runs at once, and the DispatchAsync waits until the inline
    // block ends, so the order is 1 then 2.
    clientQueue->DispatchSync(^{
        threads.push_back(std::this_thread::get_id());
        defaultQueue->DispatchSync(^{
            threads.push_back(std::this_thread::get_id());
            onBoth = clientQueue->OnQueue() && defaultQueue->OnQueue();
            // Queued while the inline block runs: after it, never beside it.
            defaultQueue->DispatchAsync(^{ order.push_back(2); });
            defaultQueue->DispatchSync(^{ nestedOnDefault = defaultQueue->OnQueue(); });
            order.push_back(1);
        });
    });
    EXPECT_EQ(threads, (std::vector<std::thread::id> { caller, caller }));
    EXPECT_TRUE(onBoth);
    EXPECT_TRUE(nestedOnDefault);
    EXPECT_FALSE(clientQueue->OnQueue());
    EXPECT_FALSE(defaultQueue->OnQueue());
    // An empty DispatchSync waits behind the DispatchAsync queued inside the inline block, so
    // order is complete before it is checked.
    defaultQueue->DispatchSync(^{});
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    defaultQueue->release();
    clientQueue->release();
}

TEST(DispatchQueue, BlocksFromManyThreadsNeverOverlapAndKeepEachSendersOrder)
{
    IODispatchQueue* queue = makeQueue("Default");
    // 4 senders × 200 blocks gives 800 blocks in all.
    constexpr int kThreads = 4, kBlocks = 200;
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::vector<std::vector<int>> seen(kThreads);
    // Captured as pointers because a block holds const copies of plain C++ captures. Atomics
    // cannot be copied, and a copied vector would not be seen here.
    std::atomic<int>* insidePtr = &inside;
    std::atomic<bool>* overlappedPtr = &overlapped;
    std::vector<std::vector<int>>* seenPtr = &seen;
    void (^block)(int, int) = ^(int sender, int index) {
        // fetch_add returns the value from before the increment, so any nonzero value means
        // another block was inside at the same moment.
        if (insidePtr->fetch_add(1) != 0)
            *overlappedPtr = true;
        (*seenPtr)[sender].push_back(index);
        insidePtr->fetch_sub(1);
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                // Every third block (i = 0, 3, 6, …) is synchronous. The per-sender order check
                // then also covers a DispatchSync never passing that sender's earlier
                // DispatchAsync blocks.
                if (i % 3 == 0)
                    queue->DispatchSync(^{ block(t, i); });
                else
                    queue->DispatchAsync(^{ block(t, i); });
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    // All senders are joined, so all 800 blocks are queued. This empty DispatchSync runs after
    // them and acts as a drain.
    queue->DispatchSync(^{});
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        // ASSERT stops this case before the indexing below could go out of range.
        ASSERT_EQ(seen[t].size(), size_t(kBlocks));
        for (int i = 0; i < kBlocks; ++i)
            EXPECT_EQ(seen[t][i], i) << "sender " << t;
    }
    queue->release();
}

TEST(DispatchQueue, AsyncBlocksRunInOrderOnOneThread)
{
    IODispatchQueue* queue = makeQueue("Default");
    __block std::vector<int> order;
    __block std::vector<std::thread::id> threads;
    // Each block captures i by value when it is created, so it records its own index.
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
        // Every block ran on the thread of the first block.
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
    // The 20 ms sleep means the block is still running when waitIdle is called. ran being true
    // shows waitIdle waits for running work, not only for an empty queue.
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
    // The block drops the last reference from inside itself. The DispatchAsync queued just before
    // must still run, and the queue is not touched after that.
    queue->DispatchSync(^{
        queue->DispatchAsync(^{
            ++*count;
        });
        queue->release(); // the last reference goes away on the queue itself
    });
    // No reference to the queue is left here, so waiting for idle is the only way to let the
    // queued block finish.
    sim::Time::instance().waitIdle();
    EXPECT_EQ(ran, 1);
}

namespace {
// Queues a block whose captures live in this frame only: a string that owns
// heap memory and a shared pointer whose count shows the block's lifetime.
void queueFromShortFrame(IODispatchQueue* queue, std::shared_ptr<int> token, std::atomic<size_t>* seen)
{
    // These 100 bytes and token are captured by the block; their values must still be readable
    // after this frame is gone.
    const std::string text(100, 'x');
    __block size_t extra = 1;
    queue->DispatchAsync(^{
        *seen = text.size() + size_t(*token) + extra;
    });
    // The block reads extra when it runs, and it runs only after this frame returns, so it sees 2,
    // not 1.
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
    // Blocks the queue until the gate opens, so the block from queueFromShortFrame cannot run
    // before that frame has returned and set extra to 2.
    queue->DispatchAsync(^{
        opened.wait();
    });
    auto token = std::make_shared<int>(20);
    std::atomic<size_t> seen { 0 };
    queueFromShortFrame(queue, token, &seen);
    // 2 counts the token here and the copy held by the queued block. The function's parameter copy
    // has already ended with its frame.
    EXPECT_EQ(token.use_count(), 2) << "the queued copy holds its captures";
    gate.set_value();
    sim::Time::instance().waitIdle();
    // 100 characters + *token 20 + extra 2 = 122.
    EXPECT_EQ(seen, 122u);
    // Back to 1 means the queued block's copy of token was destroyed after it ran.
    EXPECT_EQ(token.use_count(), 1) << "the copy was released after it ran";
    queue->release();
}
