// Run loops: a signalled source performs on the thread that runs its loop,
// stop and timeouts end a run, and a host event loop can carry the loop
// through its wake descriptor.
#include <CoreFoundation/CoreFoundation.h>
#include <VQXMachine/RunLoopHost.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <thread>

namespace {

// performed is atomic because the loop thread increments it while the test thread reads it; thread
// holds the id of the thread that last performed.
struct Counter {
    std::atomic<int> performed { 0 };
    std::thread::id thread;
};

// Perform callback of each source: info is the Counter put into the source's context.
void perform(void* info)
{
    auto* c = static_cast<Counter*>(info);
    c->thread = std::this_thread::get_id();
    ++c->performed;
}

CFRunLoopSourceRef makeSource(Counter* counter)
{
    // The zeroed context has no retain or release callbacks, so the source does not own the
    // Counter, which must outlive it.
    CFRunLoopSourceContext context {};
    context.info = counter;
    context.perform = perform;
    return CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
}

} // namespace

TEST(RunLoop, SignalFromAnotherThreadPerformsOnTheLoopThread)
{
    Counter counter;
    CFRunLoopSourceRef source = makeSource(&counter);
    std::promise<CFRunLoopRef> loop;
    std::thread::id loopThread;
    std::promise<CFRunLoopRunResult> result;
    // The loop is published only after the source is added, so the main thread signals a source
    // that is already on that loop.
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        loop.set_value(CFRunLoopGetCurrent());
        // With returnAfterSourceHandled true the run ends as HandledSource right after the single
        // perform, well inside its 10-second limit.
        result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true));
    });
    loop.get_future().wait();
    CFRunLoopSourceSignal(source);
    // get() waits until the run has ended, so performed and thread are checked only after the
    // perform has happened.
    EXPECT_EQ(result.get_future().get(), kCFRunLoopRunHandledSource);
    runner.join();
    EXPECT_EQ(counter.performed, 1);
    EXPECT_EQ(counter.thread, loopThread);
    CFRelease(source);
}

TEST(RunLoop, StopEndsARunAndEmptyOrIdleLoopsReturn)
{
    Counter counter;
    CFRunLoopSourceRef source = makeSource(&counter);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunFinished); // no sources on this thread yet

    std::promise<CFRunLoopRef> loop;
    std::thread runner([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        // A source that is never signalled lets a 50 ms run end by timing out.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
        loop.set_value(CFRunLoopGetCurrent());
        CFRunLoopRun(); // until stopped
    });
    CFRunLoopRef rl = loop.get_future().get();
    CFRunLoopStop(rl);
    runner.join();
    EXPECT_EQ(counter.performed, 0);
    CFRelease(source);
}

TEST(RunLoop, InvalidatedSourceNeverPerforms)
{
    Counter counter;
    CFRunLoopSourceRef source = makeSource(&counter);
    std::promise<CFRunLoopRunResult> result;
    std::thread runner([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        CFRunLoopSourceSignal(source);
        // Invalidating after signalling takes the source off its loop, so the pending signal is
        // never performed.
        CFRunLoopSourceInvalidate(source);
        result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true));
    });
    EXPECT_EQ(result.get_future().get(), kCFRunLoopRunFinished); // the loop has no source left
    runner.join();
    EXPECT_FALSE(CFRunLoopSourceIsValid(source));
    EXPECT_EQ(counter.performed, 0);
    CFRelease(source);
}

TEST(RunLoop, HostLoopCarriesTheSourcesThroughTheWakeDescriptor)
{
    Counter counter;
    CFRunLoopSourceRef source = makeSource(&counter);
    std::promise<CFRunLoopRef> loop;
    std::promise<void> done;
    std::thread host([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
        loop.set_value(rl);
        // The host polls the wake descriptor instead of running the loop; 10000 ms bounds the wait
        // for the signal.
        pollfd p { VQXRunLoopGetWakeDescriptor(rl), POLLIN, 0 };
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        // The pending perform runs here, on the host thread, which the check on counter.thread
        // below confirms.
        EXPECT_TRUE(VQXRunLoopPerformPending(rl));
        EXPECT_FALSE(VQXRunLoopPerformPending(rl)); // nothing left
        EXPECT_EQ(poll(&p, 1, 0), 0);               // and the descriptor is quiet again
        EXPECT_EQ(counter.thread, std::this_thread::get_id());
        CFRunLoopRemoveSource(rl, source, kCFRunLoopDefaultMode);
        done.set_value();
    });
    loop.get_future().wait();
    CFRunLoopSourceSignal(source);
    done.get_future().wait();
    host.join();
    EXPECT_EQ(counter.performed, 1);
    CFRelease(source);
}

TEST(RunLoop, MainLoopIsTheMainThreadsCurrentLoop)
{
    // This holds only while the test body runs on the process's main thread.
    EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    CFRunLoopRef other = nullptr;
    // A new thread gets a run loop of its own, distinct from the main loop.
    std::thread([&] { other = CFRunLoopGetCurrent(); }).join();
    EXPECT_NE(other, CFRunLoopGetMain());
}
