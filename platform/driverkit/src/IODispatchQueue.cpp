// A serial queue: one thread runs the queued blocks in order. Every queued
// block is counted with the platform clock so that simulated-time tests can
// wait until all queues are idle.
#include <DriverKit/IODispatchQueue.h>

#include <Block.h>
#include <vector>

#include "QueueState.h"
#include "SimTime.h"

OSDefineMetaClass(IODispatchQueue, OSObject);

namespace driverkit::detail {

namespace {

struct AdoptedThreads {
    std::mutex mutex;
    std::vector<std::thread> threads;
    ~AdoptedThreads()
    {
        for (auto& thread : threads)
            thread.join();
    }
};

AdoptedThreads& adopted()
{
    static AdoptedThreads instance;
    return instance;
}

void runQueue(const std::shared_ptr<QueueState>& state)
{
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->items.empty(); });
            if (state->items.empty())
                return;
            item = std::move(state->items.front());
            state->items.pop_front();
        }
        item();
        item = nullptr;
        sim::Time::instance().workEnded();
    }
}

} // namespace

void adoptQueueThread(std::thread thread)
{
    auto& a = adopted();
    std::lock_guard lock(a.mutex);
    a.threads.push_back(std::move(thread));
}

void joinAdoptedQueueThreads()
{
    std::vector<std::thread> threads;
    {
        auto& a = adopted();
        std::lock_guard lock(a.mutex);
        threads.swap(a.threads);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            adoptQueueThread(std::move(thread));
        else
            thread.join();
    }
}

} // namespace driverkit::detail

using driverkit::detail::QueueState;

kern_return_t IODispatchQueue::Create(IODispatchQueueName name, uint64_t, uint64_t, IODispatchQueue** queue)
{
    if (!queue)
        return kIOReturnBadArgument;
    sim::Time::instance(); // the clock outlives every queue thread
    auto* q = new IODispatchQueue;
    auto state = std::make_shared<QueueState>();
    state->name = name ? name : "";
    state->thread = std::thread([state] { driverkit::detail::runQueue(state); });
    state->threadId = state->thread.get_id();
    q->mState = std::move(state);
    *queue = q;
    return kIOReturnSuccess;
}

namespace {
// Works on the shared state only: the block may release the queue object
// before the caller returns.
kern_return_t enqueue(std::shared_ptr<QueueState> state, std::function<void()> block)
{
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping)
            return kIOReturnNotReady;
        sim::Time::instance().workBegan();
        state->items.push_back(std::move(block));
    }
    state->wake.notify_one();
    return kIOReturnSuccess;
}

// A block copied to the heap, released with its last owner.
class CopiedBlock {
public:
    explicit CopiedBlock(IODispatchBlock block) : mBlock(Block_copy(block)) { }
    ~CopiedBlock() { Block_release(mBlock); }
    CopiedBlock(const CopiedBlock&) = delete;
    CopiedBlock& operator=(const CopiedBlock&) = delete;
    void operator()() const { mBlock(); }

private:
    IODispatchBlock mBlock;
};
} // namespace

namespace driverkit::detail {

kern_return_t QueueAccess::async(IODispatchQueue* queue, std::function<void()> work)
{
    if (!queue || !work)
        return kIOReturnBadArgument;
    return enqueue(queue->mState, std::move(work));
}

kern_return_t QueueAccess::sync(IODispatchQueue* queue, std::function<void()> work)
{
    if (!queue || !work)
        return kIOReturnBadArgument;
    if (queue->OnQueue()) {
        work();
        return kIOReturnSuccess;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto completion = std::make_shared<Completion>();
    kern_return_t result = enqueue(queue->mState, [completion, &work] {
        work();
        std::lock_guard lock(completion->mutex);
        completion->finished = true;
        completion->done.notify_all();
    });
    if (result != kIOReturnSuccess)
        return result;
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    return kIOReturnSuccess;
}

} // namespace driverkit::detail

void IODispatchQueue::DispatchAsync(IODispatchBlock block)
{
    if (!block)
        return;
    auto copy = std::make_shared<CopiedBlock>(block);
    driverkit::detail::QueueAccess::async(this, [copy] { (*copy)(); });
}

void IODispatchQueue::DispatchSync(IODispatchBlock block)
{
    // The caller waits, so the block (and its __block variables) stays valid
    // without a copy.
    if (block)
        driverkit::detail::QueueAccess::sync(this, [block] { block(); });
}

bool IODispatchQueue::OnQueue()
{
    return std::this_thread::get_id() == mState->threadId;
}

const char* IODispatchQueue::GetName() const
{
    return mState->name.c_str();
}

void IODispatchQueue::free()
{
    {
        std::lock_guard lock(mState->mutex);
        mState->stopping = true;
    }
    mState->wake.notify_all();
    if (mState->thread.joinable()) {
        // Released from its own thread (by the block it runs): the thread
        // finishes its queued work after this block and ends by itself.
        if (OnQueue())
            driverkit::detail::adoptQueueThread(std::move(mState->thread));
        else
            mState->thread.join();
    }
    OSObject::free();
}
