#include "CallBench.h"

#include "BenchSupport.h"
#include "Messages.h"
#include "VQXUserClientInterface.h"
#include "Wire.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr unsigned kWarmUp = 200;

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

// Median round trip of `rounds` ping-pongs with a forked echoing process.
double pingPongMicroseconds(const PacketSizes& sizes, unsigned rounds)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        return 0;
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        std::vector<uint8_t> in(sizes.request), out(sizes.reply, 0x5A);
        while (recv(pair[1], in.data(), in.size(), 0) > 0)
            if (send(pair[1], out.data(), out.size(), MSG_NOSIGNAL) < 0)
                break;
        _exit(0);
    }
    close(pair[1]);
    std::vector<uint8_t> request(sizes.request, 0xA5), reply(sizes.reply);
    std::vector<double> samples;
    for (unsigned i = 0; i < kWarmUp + rounds; ++i) {
        uint64_t start = monotonicNanoseconds();
        if (send(pair[0], request.data(), request.size(), MSG_NOSIGNAL) < 0
            || recv(pair[0], reply.data(), reply.size(), 0) <= 0)
            break;
        if (i >= kWarmUp)
            samples.push_back(double(monotonicNanoseconds() - start) / 1000.0);
    }
    close(pair[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return median(samples);
}

} // namespace

CallFigures measureCall(io_connect_t connection, unsigned rounds)
{
    CallFigures figures;
    figures.rounds = rounds;
    std::vector<double> samples;
    for (unsigned i = 0; i < kWarmUp + rounds; ++i) {
        uint64_t input[2] = { 0, 0 }; // BAR 0, offset 0
        uint64_t output = 0;
        uint32_t outputCount = 1;
        uint64_t start = monotonicNanoseconds();
        kern_return_t kr = IOConnectCallScalarMethod(connection, method_TestRead, input, 2, &output, &outputCount);
        uint64_t end = monotonicNanoseconds();
        if (kr != KERN_SUCCESS) {
            figures.failed = true;
            return figures;
        }
        if (i >= kWarmUp)
            samples.push_back(double(end - start) / 1000.0);
    }
    figures.callMicroseconds = median(samples);
    figures.floorMicroseconds = pingPongMicroseconds(registerReadPackets(), rounds);
    return figures;
}

} // namespace bench
