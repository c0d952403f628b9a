// vqx-bench-call: makes N calls of the audio client's register read
// (selector 14, BAR 0 offset 0) on the first unit of the machine at
// $VQX_MACHINE_SOCKET and prints "calls N". scripts/bench-driver.sh runs it
// and the machine under callgrind, collecting only inside the calls on this
// side and on the machine's session thread, and divides by N.
//
//   vqx-bench-call [--calls N]
#include "BenchSupport.h"
#include "VQXUserClientInterface.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    CLI::App app { "Makes register reads through the audio user client of a running machine's first unit" };
    unsigned calls = 18000;
    app.add_option("--calls", calls, "how many calls")->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    // A machine under callgrind takes its time to start the driver.
    io_connect_t connection = bench::openFirstUnit(120);
    if (!connection) {
        std::fprintf(stderr, "vqx-bench-call: no unit to open\n");
        return 1;
    }
    for (unsigned i = 0; i < calls; ++i) {
        uint64_t input[2] = { 0, 0 }; // BAR 0, offset 0
        uint64_t output = 0;
        uint32_t outputCount = 1;
        if (IOConnectCallScalarMethod(connection, method_TestRead, input, 2, &output, &outputCount) != KERN_SUCCESS) {
            std::fprintf(stderr, "vqx-bench-call: call %u failed\n", i);
            return 1;
        }
    }
    IOServiceClose(connection);
    std::printf("calls %u\n", calls);
    return 0;
}
