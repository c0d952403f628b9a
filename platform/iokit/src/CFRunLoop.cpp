// Run loops: each waits on one eventfd that its sources' signals write to,
// and runs the perform callbacks of signalled sources on its own thread.
// The main thread's run loop is one shared object, also reachable from other
// threads through CFRunLoopGetMain; every other thread gets its own loop on
// first use, released when the thread ends.
#include "CFObject.h"
#include "CFStringObject.h"

#include <VQXMachine/RunLoopHost.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// Declared early because sources keep pointers to the loops they are scheduled on.
struct __CFRunLoop;

// The destructor's context release pairs with the context retain applied to info in
// CFRunLoopSourceCreate.
struct __CFRunLoopSource : __CFType {
    __CFRunLoopSource() : __CFType(cf::kRunLoopSourceTypeID) {}
    ~__CFRunLoopSource() override
    {
        if (context.release)
            context.release(context.info);
    }

    CFRunLoopSourceContext context {};
    // Among sources performed in the same pass, a lower order runs first.
    CFIndex order = 0;
    // Set by CFRunLoopSourceSignal and cleared by the exchange in performSignalled, so several
    // signals before one pass give one perform.
    std::atomic<bool> signaled { false };
    // Once false it never turns true again. Invalid sources are not performed, signalled or added
    // to loops.
    std::atomic<bool> valid { true };
    std::mutex mutex;                // guards loops
    // Back pointers, not retained; a loop removes itself from this list in its destructor through
    // detachSource.
    std::vector<__CFRunLoop*> loops; // loops it is scheduled on, one entry per loop
};

struct __CFRunLoop : __CFType {
    // A non-blocking eventfd: writes add to its counter, one read clears it, and drainWake returns
    // at once when nothing was written.
    __CFRunLoop() : __CFType(cf::kRunLoopTypeID), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~__CFRunLoop() override;

    void wake()
    {
        uint64_t one = 1;
        // Adds 1 to the counter, which makes the descriptor readable and ends a poll in runLoop.
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
    void drainWake()
    {
        uint64_t value;
        ssize_t ignored = ::read(wakeFd, &value, sizeof value);
        (void)ignored;
    }

    struct Entry {
        __CFRunLoopSource* source;
        // Mode names as UTF-8. One entry per source holds every mode it was added in.
        std::vector<std::string> modes;
    };

    const int wakeFd;
    std::mutex mutex; // guards entries and stopRequested
    std::vector<Entry> entries;
    bool stopRequested = false;
    // True only while runLoop sits in poll; CFRunLoopIsWaiting reports it.
    std::atomic<bool> waiting { false };
};

namespace {

const std::string kDefaultModeName = "kCFRunLoopDefaultMode";
const std::string kCommonModesName = "kCFRunLoopCommonModes";

__CFRunLoop* loopOf(CFRunLoopRef rl) { return const_cast<__CFRunLoop*>(cf::as<__CFRunLoop>(rl, cf::kRunLoopTypeID)); }
__CFRunLoopSource* sourceOf(CFRunLoopSourceRef s)
{
    return const_cast<__CFRunLoopSource*>(cf::as<__CFRunLoopSource>(s, cf::kRunLoopSourceTypeID));
}

bool runsIn(const __CFRunLoop::Entry& e, const std::string& mode)
{
    // Entries added under the common-modes name also run in the default mode, but not in other
    // named modes.
    for (const auto& m : e.modes)
        if (m == mode || (m == kCommonModesName && mode == kDefaultModeName))
            return true;
    return false;
}

void detachSource(__CFRunLoopSource* source, __CFRunLoop* loop)
{
    std::lock_guard<std::mutex> lock(source->mutex);
    // Removes every occurrence of the loop from the source's list.
    source->loops.erase(std::remove(source->loops.begin(), source->loops.end(), loop), source->loops.end());
}

// Performs the signalled sources of `mode`, lowest order first; true when any ran.
bool performSignalled(__CFRunLoop* loop, const std::string& mode, bool* hasSources)
{
    // Sources are collected and retained under the lock, then performed without it, so a perform
    // callback can add or remove sources or stop the loop without blocking on the loop's mutex.
    // The retain keeps each source alive even if it is removed during the pass.
    std::vector<__CFRunLoopSource*> sources;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        for (const auto& e : loop->entries) {
            if (runsIn(e, mode)) {
                CFRetain(e.source);
                sources.push_back(e.source);
            }
        }
    }
    // Reports whether any source is scheduled in the mode at all, signalled or not.
    if (hasSources)
        *hasSources = !sources.empty();
    // stable_sort keeps the order in which sources were added among equal orders.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const __CFRunLoopSource* a, const __CFRunLoopSource* b) { return a->order < b->order; });
    bool performed = false;
    for (auto* s : sources) {
        // The flag is cleared before perform, so a signal raised during the callback is kept for
        // the next pass.
        if (s->valid.load() && s->signaled.exchange(false)) {
            performed = true;
            if (s->context.perform)
                s->context.perform(s->context.info);
        }
        CFRelease(s);
    }
    return performed;
}

bool takeStop(__CFRunLoop* loop)
{
    std::lock_guard<std::mutex> lock(loop->mutex);
    // Reading the flag also resets it, so one CFRunLoopStop ends only one run.
    bool stop = loop->stopRequested;
    loop->stopRequested = false;
    return stop;
}

// Its destructor runs when the thread ends and releases that thread's loop.
struct ThreadLoop {
    __CFRunLoop* loop = nullptr;
    ~ThreadLoop()
    {
        if (loop)
            CFRelease(loop);
    }
};

thread_local ThreadLoop tThreadLoop;

__CFRunLoop* mainLoop()
{
    // Built once, on first use, and immortal, so retains and releases from other threads never
    // free it.
    static __CFRunLoop* loop = [] {
        auto* l = new __CFRunLoop();
        l->immortal = true;
        return l;
    }();
    return loop;
}

// On Linux the main thread's thread id equals the process id.
bool onMainThread() { return ::gettid() == ::getpid(); }

CFRunLoopRunResult runLoop(__CFRunLoop* loop, const std::string& mode, CFTimeInterval seconds, bool returnAfterSourceHandled)
{
    using Clock = std::chrono::steady_clock;
    // Times of 1.0e10 seconds or more, and NaN (the comparison fails), mean no deadline. A
    // negative time is clamped to 0, which allows one pass and then a timeout if nothing ran.
    const bool forever = !(seconds < 1.0e10);
    const auto deadline = forever ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, seconds)));
    for (;;) {
        if (takeStop(loop))
            return kCFRunLoopRunStopped;
        bool hasSources = false;
        bool performed = performSignalled(loop, mode, &hasSources);
        // A mode with no sources ends the run at once, even when time is left.
        if (!hasSources)
            return kCFRunLoopRunFinished;
        if (performed && returnAfterSourceHandled)
            return kCFRunLoopRunHandledSource;
        // After performing, the loop checks again without waiting, so sources signalled by the
        // callbacks are handled straight away.
        if (performed)
            continue;
        int timeoutMs = -1;
        if (!forever) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return kCFRunLoopRunTimedOut;
            // Rounded up so poll does not wake just before the deadline: 2.3 ms left gives a 3 ms
            // timeout.
            timeoutMs = static_cast<int>(
                std::ceil(std::chrono::duration<double, std::milli>(left).count()));
        }
        pollfd p { loop->wakeFd, POLLIN, 0 };
        loop->waiting = true;
        ::poll(&p, 1, timeoutMs);
        loop->waiting = false;
        // Clearing the counter after poll makes the next poll block until a new wake. After a
        // timeout the non-blocking read just fails.
        loop->drainWake();
    }
}

} // namespace

__CFRunLoop::~__CFRunLoop()
{
    // Detaching takes the source's mutex, the same lock CFRunLoopSourceInvalidate holds while it
    // tries to retain loops from the source's list.
    for (auto& e : entries) {
        detachSource(e.source, this);
        CFRelease(e.source);
    }
    ::close(wakeFd);
}

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = __CFStringMakeConstantString("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = __CFStringMakeConstantString("kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void) { return cf::kRunLoopTypeID; }
CFTypeID CFRunLoopSourceGetTypeID(void) { return cf::kRunLoopSourceTypeID; }

CFRunLoopRef CFRunLoopGetMain(void) { return mainLoop(); }

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    // The main thread always gets the shared main loop. Other threads get a loop made on first
    // use, which ThreadLoop releases when the thread ends.
    if (onMainThread())
        return mainLoop();
    if (!tThreadLoop.loop)
        tThreadLoop.loop = new __CFRunLoop();
    return tThreadLoop.loop;
}

void CFRunLoopRun(void)
{
    auto* loop = loopOf(CFRunLoopGetCurrent());
    while (true) {
        // An unlimited run can end only when stopped or out of sources; any other result starts it
        // again.
        CFRunLoopRunResult r = runLoop(loop, kDefaultModeName, 1.0e10, false);
        if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished)
            return;
    }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    std::string name = cf::utf8(mode);
    // The common pseudo-mode cannot be run; its sources run through the default mode.
    if (name == kCommonModesName)
        return kCFRunLoopRunFinished; // a loop never runs in the common pseudo-mode
    return runLoop(loopOf(CFRunLoopGetCurrent()), name, seconds, returnAfterSourceHandled);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl)
{
    auto* loop = loopOf(rl);
    return loop && loop->waiting.load();
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    if (auto* loop = loopOf(rl))
        loop->wake();
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    auto* loop = loopOf(rl);
    if (!loop)
        return;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        // The flag is set under the mutex, then the wake ends a waiting poll so takeStop sees it.
        // A stop sent while the loop is not running ends its next run at once.
        loop->stopRequested = true;
    }
    loop->wake();
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    auto* loop = loopOf(rl);
    if (!loop || !source)
        return false;
    std::string name = cf::utf8(mode);
    std::lock_guard<std::mutex> lock(loop->mutex);
    // Mode names must match exactly here; there is no common-mode expansion.
    for (const auto& e : loop->entries)
        if (e.source == source && std::find(e.modes.begin(), e.modes.end(), name) != e.modes.end())
            return true;
    return false;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    auto* loop = loopOf(rl);
    auto* s = sourceOf(source);
    if (!loop || !s || !s->valid.load())
        return;
    std::string name = cf::utf8(mode);
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        // There is at most one entry per source; adding a further mode extends that entry's mode
        // list.
        auto it = std::find_if(loop->entries.begin(), loop->entries.end(),
                               [&](const __CFRunLoop::Entry& e) { return e.source == s; });
        if (it == loop->entries.end()) {
            // The loop holds one reference per entry, released when the entry's last mode is
            // removed or the loop is destroyed.
            CFRetain(s);
            loop->entries.push_back({ s, { name } });
            added = true;
        } else if (std::find(it->modes.begin(), it->modes.end(), name) == it->modes.end()) {
            it->modes.push_back(name);
        } else {
            // A source already in this mode is left alone, and its schedule callback is not called
            // again.
            return;
        }
    }
    if (added) {
        // Taken after the loop mutex is released, so the two locks are not held together here.
        std::lock_guard<std::mutex> lock(s->mutex);
        s->loops.push_back(loop);
    }
    // The schedule callback runs once for each mode the source is newly added in, with the
    // caller's mode object.
    if (s->context.schedule)
        s->context.schedule(s->context.info, rl, mode);
    // A source signalled before it was added wakes the loop, so it is performed without another
    // signal.
    if (s->signaled.load())
        loop->wake();
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    auto* loop = loopOf(rl);
    auto* s = sourceOf(source);
    if (!loop || !s)
        return;
    std::string name = cf::utf8(mode);
    bool removed = false;
    bool unscheduled = false;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        auto it = std::find_if(loop->entries.begin(), loop->entries.end(),
                               [&](const __CFRunLoop::Entry& e) { return e.source == s; });
        if (it == loop->entries.end())
            return;
        // Only an exact mode name is removed; the entry goes away once its last mode is gone.
        auto m = std::find(it->modes.begin(), it->modes.end(), name);
        if (m == it->modes.end())
            return;
        it->modes.erase(m);
        unscheduled = true;
        if (it->modes.empty()) {
            loop->entries.erase(it);
            removed = true;
        }
    }
    // The cancel callback runs once for each mode removed, outside the loop's lock.
    if (unscheduled && s->context.cancel)
        s->context.cancel(s->context.info, rl, mode);
    if (removed) {
        detachSource(s, loop);
        CFRelease(s);
    }
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    // Only version 0 contexts are accepted. The context is copied, and info is replaced by what
    // its retain callback returns, which the destructor releases later.
    if (!context || context->version != 0)
        return nullptr;
    auto* s = new __CFRunLoopSource();
    s->order = order;
    s->context = *context;
    if (s->context.retain)
        s->context.info = const_cast<void*>(s->context.retain(s->context.info));
    return s;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    auto* s = sourceOf(source);
    if (!s || !s->valid.load())
        return;
    // The flag is set before waking, so a loop woken by this signal finds it set.
    s->signaled = true;
    // Wake the loops at once, so a signal from another thread needs no
    // separate CFRunLoopWakeUp.
    std::lock_guard<std::mutex> lock(s->mutex);
    for (auto* loop : s->loops)
        loop->wake();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    auto* s = sourceOf(source);
    if (!s || !s->valid.exchange(false))
        return;
    // Each loop is kept alive while it is used: a loop whose last reference
    // is going (its thread ending) leaves the list in its destructor, under
    // the same lock, so one found here with references left can be retained.
    std::vector<__CFRunLoop*> loops;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        for (auto* loop : s->loops) {
            // Immortal loops are used without a retain. For the others the count is raised only
            // from a non-zero value, so a loop already being destroyed is skipped, never revived.
            if (loop->immortal) {
                loops.push_back(loop);
                continue;
            }
            long refs = loop->refs.load();
            while (refs > 0 && !loop->refs.compare_exchange_weak(refs, refs + 1)) {
            }
            if (refs > 0)
                loops.push_back(loop);
        }
    }
    for (auto* loop : loops) {
        // The source's modes are copied under the loop's lock and then removed one by one through
        // CFRunLoopRemoveSource, so cancel callbacks and the final release happen as in an
        // explicit removal.
        std::vector<std::string> modes;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            for (const auto& e : loop->entries)
                if (e.source == s)
                    modes = e.modes;
        }
        for (const auto& m : modes) {
            CFStringRef mode = cf::makeString(m);
            CFRunLoopRemoveSource(loop, s, mode);
            CFRelease(mode);
        }
        CFRelease(loop);
    }
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    auto* s = sourceOf(source);
    return s && s->valid.load();
}

int VQXRunLoopGetWakeDescriptor(CFRunLoopRef rl)
{
    auto* loop = loopOf(rl);
    // The descriptor becomes readable after a wake or a signal, so a host event loop can poll it;
    // -1 for anything that is not a run loop.
    return loop ? loop->wakeFd : -1;
}

Boolean VQXRunLoopPerformPending(CFRunLoopRef rl)
{
    auto* loop = loopOf(rl);
    if (!loop)
        return false;
    // The counter is cleared before performing, so a signal that arrives during the performs
    // writes again and leaves the descriptor readable. Only default-mode sources, including
    // common-mode ones, are performed, once each; the result tells whether any ran.
    loop->drainWake();
    return performSignalled(loop, kDefaultModeName, nullptr);
}

} // extern "C"
