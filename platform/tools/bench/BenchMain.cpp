// vqx-bench-driver: what a call and a transfer cost the machine, each as a
// ratio against its floor measured in the same run, on a quiet machine and on
// one whose every core is kept busy by this program. The call is measured
// first with both processes pinned to one CPU (its CPU per round trip), then
// in each condition in rounds that alternate calls and ping-pongs; --rounds
// is the number of calls of each measurement. Streaming is measured in
// rounds of S seconds, each followed by a round of its floor: one card, one
// card with the machine and the floor pinned to one CPU, and N cards. Where
// the host's load average (less the benchmark's own busy processes) exceeds
// its cores, each time measure's verdict says that the host was too busy
// for it to judge. The exit status is 0 unless the run failed: the verdicts
// on times are for reading, not for failing the run.
//
//   vqx-bench-driver [--machine PATH] [--bundle PATH] [--cards N] [--rate HZ]
//                    [--seconds S] [--stream-rounds N] [--rounds N] [--quiet-only]
#include "BenchSupport.h"
#include "CallBench.h"
#include "CpuPinning.h"
#include "StreamBench.h"
#include "VQXUserClientInterface.h"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <getopt.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string machine = VQX_BENCH_MACHINE;
    std::string bundle = VQX_BENCH_BUNDLE;
    unsigned cards = 8;
    uint64_t rate = 192000; // 128 frames a transfer: 1500 transfers a second
    double seconds = 1;
    unsigned streamRounds = 9; // a round's ratio varies widely on a virtual machine
    unsigned rounds = 3000;
    bool quietOnly = false;
};

constexpr double kCallGoal = 2.0;
constexpr double kCallBetter = 1.5;
constexpr double kPinnedCallGoal = 1.5;
constexpr double kCpuGoal = 1.3;

// A time measure's verdict, with a note beside it when the host is too busy
// for it to judge.
std::string verdict(bool meets, const bench::HostLoad& host)
{
    const std::string note = bench::busyHostNote(host);
    return std::string(meets ? "meets" : "MISSES") + (note.empty() ? "" : "; " + note);
}
std::string verdict(double ratio, double goal, const bench::HostLoad& host) { return verdict(ratio <= goal, host); }

// Call rounds in each condition; the median ratio is held against the goal.
constexpr unsigned kCallRounds = 21;

void printCallRounds(const bench::CallRounds& call, const bench::HostLoad& host)
{
    if (call.failed) {
        std::printf("  call: FAILED\n");
        return;
    }
    const bench::Spread ratio = bench::spreadOf(call.ratios);
    std::printf("  external-method call (selector 14)  %8.1f us   floor (SEQPACKET ping-pong) %6.1f us   "
                "(medians of %zu interleaved rounds of %u each)\n",
                call.callMicroseconds, call.floorMicroseconds, call.ratios.size(), call.roundTripsPerBatch);
    std::printf("    call/floor per round: min %.2f  median %.2f  max %.2f  (goal median <= %.1f, better %.1f: %s)\n",
                ratio.min, ratio.median, ratio.max, kCallGoal, kCallBetter,
                verdict(ratio.median, kCallGoal, host).c_str());
    if (call.answeringCpu >= 0)
        std::printf("    the echoing thread started on CPU %d, where the machine's session thread last ran\n",
                    call.answeringCpu);
}

void printPinnedCallCpu(const bench::PinnedCallCpu& cpu)
{
    if (cpu.failed) {
        std::printf("call, pinned: FAILED (could not pin the processes to one CPU)\n");
        return;
    }
    double ratio = cpu.callMicroseconds / cpu.floorMicroseconds;
    std::printf("call with both processes on CPU %d (not subject to the machine's load)\n", cpu.cpu);
    std::printf("  CPU per round trip: call %6.2f us   floor (SEQPACKET ping-pong) %6.2f us   ratio %5.2f  "
                "(goal <= %.1f: %s)\n",
                cpu.callMicroseconds, cpu.floorMicroseconds, ratio, kPinnedCallGoal,
                verdict(ratio, kPinnedCallGoal, {}).c_str());
    std::printf("    the echoing thread %s, as the machine's session threads\n",
                cpu.echoRealTime ? "on SCHED_FIFO" : "on SCHED_OTHER (real time refused)");
}

void printStreaming(const bench::StreamFigures& s, const bench::HostLoad& host)
{
    const bench::StreamSetup& setup = s.setup;
    std::printf("  streaming %u card(s), %u rounds of %.1f s against the floor's", setup.cards, setup.rounds,
                setup.seconds);
    if (setup.cpu >= 0)
        std::printf(", machine and floor pinned to CPU %d", setup.cpu);
    if (s.failed) {
        std::printf(": FAILED\n");
        return;
    }
    std::printf("\n    CPU per transfer   machine %6.2f us   floor (abs-deadline thread) %6.2f us   "
                "ratio per round min %.2f median %.2f max %.2f  (goal <= %.1f: %s)\n",
                s.machineMicroseconds, s.floorMicroseconds, s.ratio.min, s.ratio.median, s.ratio.max, kCpuGoal,
                verdict(s.ratio.median, kCpuGoal, host).c_str());
    std::printf("    %.0f transfers/s per card, %.2f context switches per transfer; machine's clock thread %s, "
                "floor %s\n",
                s.transfersPerSecond, s.switchesPerTransfer, s.machineRealTime ? "on SCHED_FIFO" : "NOT on SCHED_FIFO",
                s.floorRealTime ? "on SCHED_FIFO" : "on SCHED_OTHER (real time refused)");
    double worst = 0;
    std::printf("    longest completed-index stall per card (ms):");
    for (double stall : s.longestStallMilliseconds) {
        std::printf(" %.1f", stall);
        worst = std::max(worst, stall);
    }
    std::printf("\n    worst %.1f ms against a %.1f ms ring (%s); longest gap between looks %.2f ms\n", worst,
                s.ringMilliseconds, verdict(worst < s.ringMilliseconds, host).c_str(), s.longestPollGapMilliseconds);
}

void runCondition(const char* name, const Options& options, const bench::BenchMachine& machine,
                  io_connect_t connection, const bench::HostLoad& host)
{
    std::printf("%s\n", name);
    const unsigned callsPerRound = std::max(50u, options.rounds / kCallRounds);
    printCallRounds(bench::measureCallRounds(connection, machine.pid(), kCallRounds, callsPerRound), host);
    bench::StreamSetup setup { 1, options.rate, options.seconds, options.streamRounds, -1 };
    printStreaming(bench::measureStreaming(machine.pid(), setup), host);
    setup.cpu = bench::lastAllowedCpu();
    printStreaming(bench::measureStreaming(machine.pid(), setup), host);
    if (options.cards > 1) {
        setup.cards = options.cards;
        setup.cpu = -1;
        printStreaming(bench::measureStreaming(machine.pid(), setup), host);
    }
}

void usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--machine PATH] [--bundle PATH] [--cards N] [--rate HZ] [--seconds S] "
                 "[--stream-rounds N] [--rounds N] [--quiet-only]\n",
                 program);
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options options;
    static const option longOptions[] = {
        { "machine", required_argument, nullptr, 'm' }, { "bundle", required_argument, nullptr, 'b' },
        { "cards", required_argument, nullptr, 'c' },   { "rate", required_argument, nullptr, 'r' },
        { "seconds", required_argument, nullptr, 's' }, { "rounds", required_argument, nullptr, 'n' },
        { "quiet-only", no_argument, nullptr, 'q' },    { "stream-rounds", required_argument, nullptr, 'k' },
        { nullptr, 0, nullptr, 0 },
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'm': options.machine = optarg; break;
        case 'b': options.bundle = optarg; break;
        case 'c': options.cards = unsigned(std::strtoul(optarg, nullptr, 10)); break;
        case 'r': options.rate = std::strtoull(optarg, nullptr, 10); break;
        case 's': options.seconds = std::strtod(optarg, nullptr); break;
        case 'n': options.rounds = unsigned(std::strtoul(optarg, nullptr, 10)); break;
        case 'q': options.quietOnly = true; break;
        case 'k': options.streamRounds = unsigned(std::strtoul(optarg, nullptr, 10)); break;
        default: usage(argv[0]);
        }
    }
    if (optind != argc || options.cards < 1 || options.seconds <= 0 || options.rounds < 1 || options.streamRounds < 1)
        usage(argv[0]);
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    try {
        bench::BenchMachine machine(options.machine, options.bundle, options.cards);
        io_connect_t connection = bench::openFirstUnit();
        if (!connection) {
            std::fprintf(stderr, "vqx-bench-driver: no unit to open\n");
            return 1;
        }
        std::printf("vqx-bench-driver: %u cards at %llu Hz, %.1f s windows, %u calls; %u cores, load %.2f\n",
                    options.cards, (unsigned long long)options.rate, options.seconds, options.rounds,
                    std::thread::hardware_concurrency(), bench::loadAverage());
        printPinnedCallCpu(bench::measurePinnedCallCpu(connection, machine.pid(), options.rounds));
        runCondition("quiet machine", options, machine, connection, {});
        if (!options.quietOnly) {
            const double before = bench::loadAverage();
            bench::CpuLoad busy;
            char name[64];
            std::snprintf(name, sizeof name, "loaded machine (%u busy processes)", busy.processes());
            runCondition(name, options, machine, connection, { busy.processes(), before });
        }
        IOServiceClose(connection);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vqx-bench-driver: %s\n", e.what());
        return 1;
    }
    return 0;
}
