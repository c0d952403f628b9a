#include "CallBench.h"

#include "BenchSupport.h"
#include "CpuPinning.h"
#include "Messages.h"
#include "VQXUserClientInterface.h"
#include "Wire.h"

#include <csignal>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr unsigned kWarmUp = 200;
// Batches per kind in the pinned measurement, alternating; the medians count.
constexpr unsigned kPinnedBatches = 5;

// The packets of one register read, encoded as the I/O Kit library and the
// machine encode them.
struct PacketSizes {
    size_t request;
    size_t reply;
};

PacketSizes registerReadPackets()
{
    using namespace machine;
    wire::Writer request;
    request.u64(1);  // connection
    request.u32(method_TestRead);
    request.u32(2);  // scalars
    request.u64(0);  // BAR
    request.u64(0);  // offset
    request.bytes(nullptr, 0);
    request.u32(1);  // scalar output room
    request.u64(0);  // structure output room
    wire::Writer reply;
    reply.u32(0);    // status
    reply.u32(1);
    reply.u64(0);
    reply.bytes(nullptr, 0);
    return { proto::encodeMessage(proto::MsgType::CallMethod, 1, request.data()).size(),
             proto::encodeMessage(proto::MsgType::Reply, 1, reply.data()).size() };
}

bool callRegisterRead(io_connect_t connection)
{
    uint64_t input[2] = { 0, 0 }; // BAR 0, offset 0
    uint64_t output = 0;
    uint32_t outputCount = 1;
    return IOConnectCallScalarMethod(connection, method_TestRead, input, 2, &output, &outputCount) == KERN_SUCCESS;
}

// The floor's other end: a forked process that answers each request packet
// with a reply packet, its thread on SCHED_FIFO where the system allows it
// (as the machine's session threads). Ended when destroyed.
class EchoPeer {
public:
    explicit EchoPeer(const PacketSizes& sizes) : mRequest(sizes.request, 0xA5), mReply(sizes.reply)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            close(pair[0]);
            char realTime = useRealTimeScheduling(sim::kQueueThreadPriority) ? 1 : 0;
            std::vector<uint8_t> in(sizes.request), out(sizes.reply, 0x5A);
            if (send(pair[1], &realTime, 1, MSG_NOSIGNAL) != 1)
                _exit(1);
            while (recv(pair[1], in.data(), in.size(), 0) > 0)
                if (send(pair[1], out.data(), out.size(), MSG_NOSIGNAL) < 0)
                    break;
            _exit(0);
        }
        close(pair[1]);
        mSocket = pair[0];
        char realTime = 0;
        if (mPid < 0 || recv(mSocket, &realTime, 1, 0) != 1) {
            close(mSocket);
            mSocket = -1;
        }
        mRealTime = realTime != 0;
    }
    ~EchoPeer()
    {
        if (mSocket >= 0)
            close(mSocket); // the echoing process sees the end and exits
        if (mPid > 0) {
            int status = 0;
            waitpid(mPid, &status, 0);
        }
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    bool ready() const { return mSocket >= 0; }
    pid_t pid() const { return mPid; }
    bool realTime() const { return mRealTime; }

    bool roundTrip()
    {
        return send(mSocket, mRequest.data(), mRequest.size(), MSG_NOSIGNAL) == ssize_t(mRequest.size())
            && recv(mSocket, mReply.data(), mReply.size(), 0) > 0;
    }

private:
    std::vector<uint8_t> mRequest, mReply;
    int mSocket = -1;
    pid_t mPid = -1;
    bool mRealTime = false;
};

// Median microseconds of `count` round trips made by `roundTrip`; 0 when one fails.
template <class RoundTrip>
double medianRoundTrip(unsigned count, RoundTrip&& roundTrip)
{
    std::vector<double> samples;
    samples.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        uint64_t start = monotonicNanoseconds();
        if (!roundTrip())
            return 0;
        samples.push_back(double(monotonicNanoseconds() - start) / 1000.0);
    }
    return median(samples);
}

// CPU nanoseconds that processes `a` and `b` use for `count` round trips of `roundTrip`; 0 when one fails.
template <class RoundTrip>
double cpuPerRoundTrip(pid_t a, pid_t b, unsigned count, RoundTrip&& roundTrip)
{
    uint64_t before = processCpuNanoseconds(a) + processCpuNanoseconds(b);
    for (unsigned i = 0; i < count; ++i)
        if (!roundTrip())
            return 0;
    uint64_t after = processCpuNanoseconds(a) + processCpuNanoseconds(b);
    return double(after - before) / 1000.0 / count;
}

template <class RoundTrip>
bool warmUp(RoundTrip&& roundTrip)
{
    for (unsigned i = 0; i < kWarmUp; ++i)
        if (!roundTrip())
            return false;
    return true;
}

} // namespace

CallRounds measureCallRounds(io_connect_t connection, pid_t machine, unsigned rounds, unsigned roundTripsPerBatch)
{
    CallRounds figures;
    figures.roundTripsPerBatch = roundTripsPerBatch;
    EchoPeer echo(registerReadPackets());
    auto call = [&] { return callRegisterRead(connection); };
    auto ping = [&] { return echo.roundTrip(); };
    const auto before = threadRuns(machine);
    if (!echo.ready() || !warmUp(call)) {
        figures.failed = true;
        return figures;
    }
    // A real-time thread wakes on the CPU it last ran on, and one that
    // wakes on another CPU than its caller's costs an interrupt between
    // CPUs, dear on a virtual machine. The echoing thread is therefore
    // warmed up on the CPU the machine's session thread last ran on, so
    // that call and floor are placed alike.
    figures.answeringCpu = busiestThreadCpu(before, threadRuns(machine));
    {
        std::optional<PinnedToOneCpu> held;
        if (figures.answeringCpu >= 0)
            held.emplace(std::vector<pid_t> { echo.pid() }, figures.answeringCpu);
        if (!warmUp(ping)) {
            figures.failed = true;
            return figures;
        }
    }
    std::vector<double> calls, floors;
    for (unsigned round = 0; round < rounds; ++round) {
        // Each kind goes first in every other round, so that neither always
        // meets what the other leaves behind.
        double callMedian = 0, floorMedian = 0;
        if (round % 2 == 0) {
            callMedian = medianRoundTrip(roundTripsPerBatch, call);
            floorMedian = medianRoundTrip(roundTripsPerBatch, ping);
        } else {
            floorMedian = medianRoundTrip(roundTripsPerBatch, ping);
            callMedian = medianRoundTrip(roundTripsPerBatch, call);
        }
        if (callMedian <= 0 || floorMedian <= 0) {
            figures.failed = true;
            return figures;
        }
        calls.push_back(callMedian);
        floors.push_back(floorMedian);
        figures.ratios.push_back(callMedian / floorMedian);
    }
    figures.callMicroseconds = median(calls);
    figures.floorMicroseconds = median(floors);
    return figures;
}

PinnedCallCpu measurePinnedCallCpu(io_connect_t connection, pid_t machine, unsigned roundTrips)
{
    PinnedCallCpu figures;
    figures.cpu = sched_getcpu();
    PinnedToOneCpu pinned({ getpid(), machine }, figures.cpu);
    EchoPeer echo(registerReadPackets()); // forked while pinned: it starts on the same CPU
    figures.echoRealTime = echo.realTime();
    auto call = [&] { return callRegisterRead(connection); };
    auto ping = [&] { return echo.roundTrip(); };
    if (figures.cpu < 0 || !pinned.pinned() || !echo.ready() || !warmUp(call) || !warmUp(ping)) {
        figures.failed = true;
        return figures;
    }
    std::vector<double> calls, floors;
    for (unsigned batch = 0; batch < kPinnedBatches; ++batch) {
        calls.push_back(cpuPerRoundTrip(getpid(), machine, roundTrips, call));
        floors.push_back(cpuPerRoundTrip(getpid(), echo.pid(), roundTrips, ping));
        if (calls.back() <= 0 || floors.back() <= 0) {
            figures.failed = true;
            return figures;
        }
    }
    figures.callMicroseconds = median(calls);
    figures.floorMicroseconds = median(floors);
    return figures;
}

} // namespace bench
