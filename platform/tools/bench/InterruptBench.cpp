// vqx-bench-interrupt: the driver in this process on simulated time, with a
// 16-channel unit streaming for a while, so that every transfer ends in a
// timing interrupt. It prints how many interrupts the card raised and how
// many transfers it made. scripts/bench-driver.sh runs it under callgrind
// twice: collecting only inside the interrupt handler (the instructions of
// the driver's own code per interrupt), and only where the clock fires a due
// event (the whole path of a transfer, as the machine's clock thread runs it).
//
//   vqx-bench-interrupt [--info-plist PATH] [--seconds S] [--rate HZ]
#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKitStandIn/Runtime.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "SimTime.h"
#include "VQXUserClientInterface.h"
#include "VirtualCard.h"

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

bool call(driverkit::Runtime& runtime, IOUserClient* client, uint64_t selector, std::vector<uint64_t> scalars)
{
    driverkit::MethodCall method;
    method.scalarInput = std::move(scalars);
    return runtime.callMethod(client, selector, method) == kIOReturnSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Streams a virtual 16-channel unit on simulated time and counts its timing interrupts" };
    std::string plist = VQX_DRIVER_INFO_PLIST;
    double seconds = 2;
    uint64_t rate = 0;
    app.add_option("--info-plist", plist, "the driver extension's Info.plist")->check(CLI::ExistingFile);
    app.add_option("--seconds", seconds, "simulated streaming time")->check(CLI::PositiveNumber);
    app.add_option("--rate", rate, "sample rate (the driver's default when not given)");
    CLI11_PARSE(app, argc, argv);

    sim::Time& clock = sim::Time::instance();
    clock.useSimulated(1, 1);
    vcard::VirtualCard card(vcard::CardConfig::sixteenChannel());
    card.setAccessRecording(false);

    driverkit::Runtime runtime;
    if (runtime.loadInfoPlist(plist) != kIOReturnSuccess) {
        std::fprintf(stderr, "cannot load %s\n", plist.c_str());
        return 1;
    }
    IOService* service = runtime.serviceOn(runtime.addPciFunction(card));
    IOUserClient* client = nullptr;
    if (!service || runtime.openUserClient(service, kUserClientType_Audio, &client) != kIOReturnSuccess) {
        std::fprintf(stderr, "the driver did not start, or no audio client opened\n");
        return 1;
    }
    if (!call(runtime, client, method_RequestNumChannels, { 16, 0 }) ||
        (rate && !call(runtime, client, method_SetSampleRate, { rate })) ||
        !call(runtime, client, method_StartHardware, {})) {
        std::fprintf(stderr, "the unit did not start streaming\n");
        return 1;
    }

    const uint64_t interruptsBefore = card.interruptsRaised();
    const uint64_t transfersBefore = card.transfersCompleted();
    clock.advanceNanoseconds(uint64_t(seconds * kNanosecondsPerSecond));
    const uint64_t interrupts = card.interruptsRaised() - interruptsBefore;
    const uint64_t transfers = card.transfersCompleted() - transfersBefore;

    call(runtime, client, method_StopHardware, {});
    runtime.closeUserClient(client);
    if (interrupts == 0) {
        std::fprintf(stderr, "the unit raised no interrupt\n");
        return 1;
    }
    std::printf("interrupts %llu transfers %llu\n", (unsigned long long)interrupts, (unsigned long long)transfers);
    return 0;
}
