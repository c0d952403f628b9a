// A serial queue: its blocks run one at a time, in order. Queued blocks run
// on the queue's own thread; a synchronous dispatch onto an idle queue with
// nothing queued runs on the calling thread instead, as the platform's
// dispatch library does, which saves two thread switches per call. Every
// block is counted with the platform clock so that simulated-time tests can
// wait until all queues are idle.
#include <DriverKit/IODispatchQueue.h>
#include <DriverKitStandIn/DispatchCounts.h>

#include <Block.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "QueueState.h"
#include "RealTimeScheduling.h"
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

// The queues whose blocks this thread runs, innermost last.
thread_local std::vector<const QueueState*> tRunning;

// Marks the calling thread as running a block of `state` while it lives.
class RunningOn {
public:
    explicit RunningOn(const QueueState* state) { tRunning.push_back(state); }
    ~RunningOn() { tRunning.pop_back(); }
    RunningOn(const RunningOn&) = delete;
    RunningOn& operator=(const RunningOn&) = delete;
};

// Claims an idle queue with nothing queued for the calling thread; false
// when it is busy or has work waiting (order must hold), or is stopping.
bool claimIdle(QueueState& state)
{
    std::lock_guard lock(state.mutex);
    if (state.stopping || state.running || !state.items.empty())
        return false;
    state.running = true;
    sim::Time::instance().workBegan();
    return true;
}

// Runs a block on the calling thread for a queue claimed with claimIdle,
// then hands the queue back to its thread for what was queued meanwhile.
void runClaimed(const std::shared_ptr<QueueState>& state, vqx::FunctionRef<void()> block)
{
    struct Release {
        QueueState& state;
        ~Release()
        {
            bool wakeThread;
            {
                std::lock_guard lock(state.mutex);
                state.running = false;
                wakeThread = state.stopping || !state.items.empty();
            }
            if (wakeThread)
                state.wake.notify_all();
            sim::Time::instance().workEnded();
        }
    } release { *state };
    RunningOn on(state.get());
    block();
}

// Runs `block` on the calling thread as the queue's block when the queue is
// idle with nothing queued; false (nothing run) otherwise.
bool runIfIdle(const std::shared_ptr<QueueState>& state, vqx::FunctionRef<void()> block)
{
    if (!claimIdle(*state))
        return false;
    runClaimed(state, block);
    return true;
}

void runQueue(const std::shared_ptr<QueueState>& state)
{
    if (!sim::Time::instance().isSimulated())
        sim::useRealTimeScheduling(sim::kQueueThreadPriority);
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return !state->running && (state->stopping || !state->items.empty()); });
            if (state->items.empty())
                return;
            item = std::move(state->items.front());
            state->items.pop_front();
            state->running = true;
        }
        {
            RunningOn on(state.get());
            item();
            item = nullptr;
        }
        {
            std::lock_guard lock(state->mutex);
            state->running = false;
        }
        sim::Time::instance().workEnded();
    }
}

// Works on the shared state only: the block may release the queue object
// before the caller returns.
kern_return_t enqueue(const std::shared_ptr<QueueState>& state, std::function<void()> block)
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

} // namespace

bool runsOn(const QueueState* state)
{
    return std::find(tRunning.begin(), tRunning.end(), state) != tRunning.end();
}

bool runsNoQueue()
{
    return tRunning.empty();
}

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
    q->mState = std::move(state);
    *queue = q;
    return kIOReturnSuccess;
}

namespace driverkit::detail {

kern_return_t QueueAccess::async(IODispatchQueue* queue, std::function<void()> block)
{
    if (!queue || !block)
        return kIOReturnBadArgument;
    return enqueue(queue->mState, std::move(block));
}

kern_return_t QueueAccess::sync(IODispatchQueue* queue, vqx::FunctionRef<void()> block)
{
    if (!queue)
        return kIOReturnBadArgument;
    std::shared_ptr<QueueState> state = queue->mState; // the queue may be released by the block
    if (runsOn(state.get())) {
        block();
        return kIOReturnSuccess;
    }
    if (runIfIdle(state, block))
        return kIOReturnSuccess;
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto completion = std::make_shared<Completion>();
    kern_return_t result = enqueue(state, [completion, &block] {
        block();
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

bool QueueAccess::runIfIdleFromOutside(IODispatchQueue* queue, vqx::FunctionRef<void()> block)
{
    if (!queue || !runsNoQueue())
        return false;
    std::shared_ptr<QueueState> state = queue->mState;
    return runIfIdle(state, block);
}

} // namespace driverkit::detail

namespace {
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

void IODispatchQueue::DispatchAsync(IODispatchBlock block)
{
    if (!block)
        return;
    auto copy = std::make_shared<CopiedBlock>(block);
    driverkit::detail::QueueAccess::async(this, [copy] { (*copy)(); });
}

namespace {
std::atomic<uint64_t> gSelfDispatches { 0 };
} // namespace

uint64_t driverkit::selfDispatchCount()
{
    return gSelfDispatches.load();
}

void IODispatchQueue::DispatchSync(IODispatchBlock block)
{
    if (!block)
        return;
    if (OnQueue())
        gSelfDispatches.fetch_add(1);
    // The caller waits, so the block (and its __block variables) stays valid
    // without a copy.
    driverkit::detail::QueueAccess::sync(this, [block] { block(); });
}

bool IODispatchQueue::OnQueue()
{
    return driverkit::detail::runsOn(mState.get());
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
        // Released by a block of its own (on its thread, or inline on the
        // caller's): the thread finishes the queued work after that block
        // and ends by itself.
        if (OnQueue())
            driverkit::detail::adoptQueueThread(std::move(mState->thread));
        else
            mState->thread.join();
    }
    OSObject::free();
}
