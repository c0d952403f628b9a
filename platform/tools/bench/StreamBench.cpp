/*
 * Measures how much CPU the machine process spends per streaming transfer and sets it beside a
 * floor process that only wakes as often as a card transfers. measureStreaming finds and prepares
 * the units through IOKit, optionally pins the machine to one CPU, then alternates streamingRound
 * and floorRound once per round. A streaming round starts the units, lets them settle, and has an
 * IndexWatcher thread poll each mapped ControlBlock's completed indices while the machine's CPU
 * time and context switches are read on either side of the window. Rounds accumulate into a
 * StreamingTally, and per-round figures become medians and a spread of ratios.
 */
#include "StreamBench.h"

#include "CpuPinning.h"

#include "VQXUserClientInterface.h"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kWatcherPriority = 30;
// Wait after starting the units, or after forking the floor, before any figure is read, so that
// start-up work falls outside the measured window.
constexpr double kSettleSeconds = 0.25;
constexpr uint64_t kPollNanoseconds = 1'000'000; // a stall is measured to the millisecond, against a ring of tens

// Splits nanoseconds into whole seconds and remainder, e.g. 1'500'000'000 gives {1, 500'000'000};
// used for relative sleeps and for absolute CLOCK_MONOTONIC deadlines alike.
timespec timespecOf(uint64_t ns)
{
    return timespec { time_t(ns / 1'000'000'000ull), long(ns % 1'000'000'000ull) };
}

void sleepSeconds(double seconds)
{
    timespec ts = timespecOf(uint64_t(seconds * 1e9));
    // An interrupted sleep returns nonzero and writes the time still left into ts, so the loop
    // resumes with only the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) { }
}

// One unit ready to stream: channels taken, rate set, control block mapped.
struct StreamingUnit {
    // Set by measureStreaming from findUnits; each zero handle below marks something the
    // destructor has nothing to release for.
    io_service_t service = 0;
    io_connect_t connection = 0;
    volatile const ControlBlock* block = nullptr;
    mach_vm_address_t address = 0;
    bool streaming = false;

    // Opens an audio client, requests channels with {4, 0}, sets the rate and maps the control
    // block, refusing a mapping smaller than ControlBlock; on failure whatever was already
    // acquired stays in the fields for the destructor.
    bool prepare(uint64_t rate)
    {
        if (IOServiceOpen(service, mach_task_self(), kUserClientType_Audio, &connection) != KERN_SUCCESS)
            return false;
        uint64_t request[2] = { 4, 0 };
        if (IOConnectCallScalarMethod(connection, method_RequestNumChannels, request, 2, nullptr, nullptr) != KERN_SUCCESS
            || IOConnectCallScalarMethod(connection, method_SetSampleRate, &rate, 1, nullptr, nullptr) != KERN_SUCCESS)
            return false;
        mach_vm_size_t size = 0;
        if (IOConnectMapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), &address, &size,
                                 kIOMapAnywhere) != KERN_SUCCESS || size < sizeof(ControlBlock))
            return false;
        // Volatile because the driver moves these indices while this process reads them, so each
        // read goes back to the shared memory.
        block = reinterpret_cast<volatile const ControlBlock*>(address);
        return true;
    }

    bool start()
    {
        // Remembers whether StartHardware succeeded, so stop sends StopHardware only to a unit
        // that started.
        streaming = IOConnectCallScalarMethod(connection, method_StartHardware, nullptr, 0, nullptr, nullptr) == KERN_SUCCESS;
        return streaming;
    }

    void stop()
    {
        if (streaming)
            IOConnectCallScalarMethod(connection, method_StopHardware, nullptr, 0, nullptr, nullptr);
        streaming = false;
    }

    ~StreamingUnit()
    {
        // Stops streaming first, then unmaps while the connection the unmap names is still open,
        // then closes it and releases the service.
        stop();
        if (address)
            IOConnectUnmapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), address);
        if (connection)
            IOServiceClose(connection);
        if (service)
            IOObjectRelease(service);
    }
};

// The units the machine serves, waiting up to ten seconds for `count`.
std::vector<io_service_t> findUnits(unsigned count)
{
    // 200 attempts 50 ms apart make the ten seconds; a short attempt releases what it found, so
    // only a successful one hands references to the caller, possibly more than `count`. Empty on
    // timeout.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::vector<io_service_t> units;
        io_iterator_t iterator = 0;
        if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &iterator)
            == KERN_SUCCESS) {
            while (io_service_t service = IOIteratorNext(iterator))
                units.push_back(service);
            IOObjectRelease(iterator);
        }
        if (units.size() >= count)
            return units;
        for (auto service : units)
            IOObjectRelease(service);
        usleep(50000);
    }
    return {};
}

// Polls every unit's completed indices until told to stop: the longest time
// each stood still, the transfers counted, and the longest gap between polls.
class IndexWatcher {
public:
    IndexWatcher(const std::vector<StreamingUnit*>& units, int avoidedCpu) : mUnits(units), mAvoidedCpu(avoidedCpu) { }

    // Watches until `endNs` on a thread of its own, which takes the watcher's
    // real-time priority and CPUs without changing the caller's.
    void watchUntil(uint64_t endNs)
    {
        // The lambda captures by reference; joining before returning keeps endNs and the watcher
        // alive for the whole run.
        std::thread watching([&] { run(endNs); });
        watching.join();
    }

    void run(uint64_t endNs)
    {
        // Real-time priority and CPU avoidance apply to this watching thread, which wakes every
        // millisecond for the whole window.
        useRealTimeScheduling(kWatcherPriority);
        if (mAvoidedCpu >= 0)
            avoidCpu(mAvoidedCpu);
        size_t n = mUnits.size();
        struct Track {
            uint32_t h2c, c2h;
            uint64_t h2cSince, c2hSince;
        };
        // Per unit: the last index seen in each direction and the time it last changed.
        std::vector<Track> tracks(n);
        uint64_t start = monotonicNanoseconds();
        for (size_t i = 0; i < n; ++i)
            tracks[i] = { mUnits[i]->block->h2cCompletedIndex, mUnits[i]->block->c2hCompletedIndex, start, start };
        stalls.assign(n, 0);
        transfers.assign(n, 0);
        uint64_t last = start, next = start;
        for (;;) {
            next += kPollNanoseconds;
            timespec ts = timespecOf(next);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            uint64_t now = monotonicNanoseconds();
            longestPollGap = std::max(longestPollGap, now - last);
            last = now;
            for (size_t i = 0; i < n; ++i) {
                auto* block = mUnits[i]->block;
                uint32_t perRing = block->transfersPerRing;
                // Guards the modulo below when a block reports no ring size.
                perRing = perRing ? perRing : 1;
                uint32_t h2c = block->h2cCompletedIndex, c2h = block->c2hCompletedIndex;
                Track& t = tracks[i];
                if (h2c != t.h2c) {
                    t.h2c = h2c;
                    t.h2cSince = now;
                }
                if (c2h != t.c2h) {
                    // Indices wrap at perRing: with 8 per ring, a move from 6 to 1 counts (1 + 8 -
                    // 6) % 8 = 3 transfers. Only the c2h side is counted.
                    transfers[i] += (c2h + perRing - t.c2h) % perRing;
                    t.c2h = c2h;
                    t.c2hSince = now;
                }
                // A stall is the time since either index last moved, kept as the largest seen.
                stalls[i] = std::max({ stalls[i], now - t.h2cSince, now - t.c2hSince });
            }
            // Tested after the poll, so the final poll at or past endNs is still counted.
            if (now >= endNs)
                break;
            // Woken at 9 ms with next at 5 ms, next becomes 8 ms, so the following deadline is 9
            // ms: one immediate poll instead of one per missed millisecond.
            next = std::max(next, now - kPollNanoseconds); // no burst of catch-up polls after a delay
        }
        // From the first reading to the last poll; the tally multiplies it by the card count.
        elapsed = last - start;
    }

    std::vector<uint64_t> stalls;
    std::vector<uint64_t> transfers;
    uint64_t longestPollGap = 0;
    uint64_t elapsed = 0;

private:
    std::vector<StreamingUnit*> mUnits;
    int mAvoidedCpu;
};

// The floor: a forked process whose one thread wakes `wakesPerSecond` times
// a second with clock_nanosleep(TIMER_ABSTIME), on SCHED_FIFO at the clock
// thread's priority where allowed (on `cpu` unless it is -1), doing nothing
// else. Killed when destroyed.
class FloorProcess {
public:
    FloorProcess(double wakesPerSecond, int cpu)
    {
        // The pipe makes the parent wait until the child has pinned itself and tried for
        // SCHED_FIFO, and tells it which.
        int ready[2];
        if (pipe(ready) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            if (cpu >= 0)
                pinCallingThread(cpu);
            char rt = useRealTimeScheduling(sim::kClockThreadPriority) ? 1 : 0;
            if (write(ready[1], &rt, 1) != 1)
                _exit(1);
            // E.g. 1500 wakes per second gives a 666'666 ns period; the child loops until killed.
            uint64_t period = uint64_t(1e9 / wakesPerSecond);
            uint64_t next = monotonicNanoseconds();
            for (;;) {
                next += period;
                timespec ts = timespecOf(next);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            }
        }
        close(ready[1]);
        char rt = 0;
        // Skipped when fork failed; if the child exits before writing, read gets 0 and mRealTime
        // stays false. A failed pipe leaves mPid at -1 and no child.
        if (mPid > 0 && read(ready[0], &rt, 1) == 1)
            mRealTime = rt != 0;
        close(ready[0]);
    }
    ~FloorProcess()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            // Reaping after SIGKILL leaves no zombie child behind.
            waitpid(mPid, &status, 0);
        }
    }
    FloorProcess(const FloorProcess&) = delete;
    FloorProcess& operator=(const FloorProcess&) = delete;

    pid_t pid() const { return mPid; }
    bool realTime() const { return mRealTime; }

private:
    pid_t mPid = -1;
    bool mRealTime = false;
};

// What the streaming rounds add up to.
struct StreamingTally {
    uint64_t transfers = 0;      // all cards
    // E.g. two cards watched for 1.0 s add 2'000'000'000, so transfers over this is a per-card
    // rate.
    uint64_t cardNanoseconds = 0; // watched time, times the cards
    uint64_t switches = 0;
    std::vector<uint64_t> stalls;
    uint64_t longestPollGap = 0;
};

// One round of streaming: every unit started, left to settle, its indices
// watched over the window while the machine's CPU is taken, then stopped.
// The machine's CPU per transfer in microseconds, or nothing on failure.
std::optional<double> streamingRound(pid_t machine, const std::vector<StreamingUnit*>& units,
                                     const StreamSetup& setup, StreamingTally& tally)
{
    for (auto* unit : units)
        if (!unit->start())
            return std::nullopt;
    sleepSeconds(kSettleSeconds);

    IndexWatcher watcher(units, setup.cpu);
    // Read after settling and right around the watch, so the CPU and switches cover only the
    // window.
    uint64_t cpu0 = processCpuNanoseconds(machine), switches0 = contextSwitches(machine);
    uint64_t t0 = monotonicNanoseconds();
    watcher.watchUntil(t0 + uint64_t(setup.seconds * 1e9));
    uint64_t cpu1 = processCpuNanoseconds(machine), switches1 = contextSwitches(machine);
    for (auto* unit : units)
        unit->stop();

    uint64_t transfers = 0;
    for (auto n : watcher.transfers)
        transfers += n;
    // No transfers fails the round, which also keeps the division below from dividing by zero.
    if (transfers == 0)
        return std::nullopt;
    tally.transfers += transfers;
    tally.cardNanoseconds += watcher.elapsed * units.size();
    tally.switches += switches1 - switches0;
    // Grows to the card count on the first round with zeros and keeps earlier rounds' maxima after
    // that.
    tally.stalls.resize(units.size(), 0);
    for (size_t i = 0; i < units.size(); ++i)
        tally.stalls[i] = std::max(tally.stalls[i], watcher.stalls[i]);
    tally.longestPollGap = std::max(tally.longestPollGap, watcher.longestPollGap);
    // E.g. 3'000'000 ns of machine CPU over 1500 transfers gives 3000 / 1500 = 2 microseconds
    // each.
    return double(cpu1 - cpu0) / 1000.0 / double(transfers);
}

// One round of the floor over the same window: its CPU per wake in
// microseconds.
double floorRound(double wakesPerSecond, const StreamSetup& setup, bool& realTime)
{
    // A fresh floor is forked each round and killed when this function returns.
    FloorProcess floor(wakesPerSecond, setup.cpu);
    realTime = floor.realTime();
    sleepSeconds(kSettleSeconds);
    // This program's watcher wakes beside the floor as it does beside the
    // streaming machine (watching nothing here), so that both share the
    // computer with the same real-time thread.
    IndexWatcher watcher({}, setup.cpu);
    uint64_t cpu0 = processCpuNanoseconds(floor.pid());
    uint64_t t0 = monotonicNanoseconds();
    watcher.watchUntil(t0 + uint64_t(setup.seconds * 1e9));
    uint64_t cpu1 = processCpuNanoseconds(floor.pid());
    uint64_t t1 = monotonicNanoseconds();
    // Wakes are derived from elapsed time and the rate rather than counted: 1.0 s at 1500 per
    // second is 1500 wakes.
    double wakes = double(t1 - t0) / 1e9 * wakesPerSecond;
    return double(cpu1 - cpu0) / 1000.0 / wakes;
}

} // namespace

StreamFigures measureStreaming(pid_t machine, const StreamSetup& setup)
{
    StreamFigures figures;
    figures.setup = setup;
    std::vector<io_service_t> services = findUnits(setup.cards);
    if (services.size() < setup.cards) {
        figures.failed = true;
        return figures;
    }
    std::vector<std::unique_ptr<StreamingUnit>> units;
    std::vector<StreamingUnit*> watched;
    for (size_t i = 0; i < services.size(); ++i) {
        // Services beyond the requested count are released at once; only the first `setup.cards`
        // are streamed.
        if (i >= setup.cards) {
            IOObjectRelease(services[i]);
            continue;
        }
        units.push_back(std::make_unique<StreamingUnit>());
        units.back()->service = services[i];
        watched.push_back(units.back().get());
    }
    for (auto& unit : units) {
        if (!unit->prepare(setup.rate)) {
            figures.failed = true;
            return figures;
        }
    }
    // Held in an optional so the earlier CPU sets come back when the function returns, including
    // the failure returns below.
    std::optional<PinnedToOneCpu> pinned;
    if (setup.cpu >= 0)
        pinned.emplace(std::vector<pid_t> { machine }, setup.cpu);
    figures.machineRealTime = hasRealTimeThread(machine, sim::kClockThreadPriority);

    StreamingTally tally;
    std::vector<double> machineSamples, floorSamples, ratios;
    for (unsigned round = 0; round < setup.rounds; ++round) {
        std::optional<double> machineUs = streamingRound(machine, watched, setup, tally);
        // Read from the first unit after each round; the floor wakes rate / framesPerTransfer
        // times a second, e.g. 192000 / 128 = 1500.
        uint32_t framesPerTransfer = units[0]->block->framesPerTransfer;
        if (!machineUs || framesPerTransfer == 0) {
            figures.failed = true;
            return figures;
        }
        double floorUs = floorRound(double(setup.rate) / framesPerTransfer, setup, figures.floorRealTime);
        machineSamples.push_back(*machineUs);
        floorSamples.push_back(floorUs);
        // A floor that reports no CPU gives a ratio of 0 rather than a division by zero.
        ratios.push_back(floorUs > 0 ? *machineUs / floorUs : 0);
    }

    figures.machineMicroseconds = median(machineSamples);
    figures.floorMicroseconds = median(floorSamples);
    figures.ratio = spreadOf(ratios);
    figures.transfersPerSecond = double(tally.transfers) / (double(tally.cardNanoseconds) / 1e9);
    uint32_t perRing = units[0]->block->transfersPerRing;
    if (figures.transfersPerSecond > 0)
        figures.ringMilliseconds = 1000.0 * perRing / figures.transfersPerSecond;
    figures.switchesPerTransfer = double(tally.switches) / double(tally.transfers);
    for (auto stall : tally.stalls)
        figures.longestStallMilliseconds.push_back(double(stall) / 1e6);
    figures.longestPollGapMilliseconds = double(tally.longestPollGap) / 1e6;
    return figures;
}

} // namespace bench
