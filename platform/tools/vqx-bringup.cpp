// Brings a virtual VQX unit up with the driver extension and prints what a
// client sees of it: the service's registry properties and its ControlBlock.
#include <DriverKit/IOMemoryDescriptor.h>
#include <DriverKit/IOMemoryMap.h>
#include <DriverKit/IOService.h>
#include <DriverKit/IOUserClient.h>
#include <DriverKit/OSData.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSNumber.h>
#include <DriverKit/OSString.h>
#include <DriverKitStandIn/Runtime.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "SimTime.h"
#include "VQXUserClientInterface.h"
#include "VirtualCard.h"

namespace {

// Chooses the format by what OSDynamicCast recognises: numbers in decimal, hex and bit width,
// strings quoted, dictionaries and anything else by kind only.
void printProperty(const char* key, OSObject* value)
{
    if (auto* number = OSDynamicCast(OSNumber, value)) {
        std::printf("  %-20s %llu (0x%llx, %zu bits)\n", key, (unsigned long long)number->unsigned64BitValue(),
                    (unsigned long long)number->unsigned64BitValue(), number->numberOfBits());
    } else if (auto* string = OSDynamicCast(OSString, value)) {
        std::printf("  %-20s \"%s\"\n", key, string->getCStringNoCopy());
    } else if (OSDynamicCast(OSDictionary, value)) {
        std::printf("  %-20s <dictionary>\n", key);
    } else {
        std::printf("  %-20s <object>\n", key);
    }
}

void printControlBlock(const ControlBlock& cb)
{
    std::printf("ControlBlock:\n");
    std::printf("  framesPerTransfer    %u\n", cb.framesPerTransfer);
    std::printf("  transfersPerRing     %u\n", cb.transfersPerRing);
    std::printf("  h2cCurrentIndex      %u  (descriptors %u, completed %u)\n", cb.h2cCurrentIndex, cb.h2cDescriptorCount,
                cb.h2cCompletedIndex);
    std::printf("  c2hCurrentIndex      %u  (descriptors %u, completed %u)\n", cb.c2hCurrentIndex, cb.c2hDescriptorCount,
                cb.c2hCompletedIndex);
    std::printf("  maxChannels          %u\n", cb.maxChannels);
    std::printf("  freeChannels         %u\n", cb.freeChannels);
    std::printf("  temperature0/1       %u / %u\n", cb.temperature0, cb.temperature1);
    std::printf("  audioControl         0x%08x\n", cb.audioControl);
    std::printf("  wordClockEstimate    0x%08x\n", cb.wordClockEstimate);
    std::printf("  boardRevision/IdLow  %u / %u\n", cb.boardRevision, cb.boardIdLow);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Brings a virtual VQX unit up and prints its registry properties and ControlBlock" };
    std::string plist = VQX_DRIVER_INFO_PLIST;
    unsigned channels = 16;
    // Same word as CardConfig's default, so leaving out --firmware leaves the card's firmware
    // unchanged.
    uint32_t firmware = 0x01000013;
    app.add_option("--info-plist", plist, "the driver extension's Info.plist")->check(CLI::ExistingFile);
    // Only 8 or 16 pass; below, 8 selects the eight-channel config and anything else the
    // sixteen-channel one.
    app.add_option("--channels", channels, "model of the unit")->check(CLI::IsMember({ 8, 16 }));
    app.add_option("--firmware", firmware, "firmware version word");
    CLI11_PARSE(app, argc, argv);

    // Real time here, unlike the simulated clock that vqx-bench-interrupt advances by hand; this
    // tool never advances a clock itself.
    sim::Time::instance().useRealTime();
    vcard::CardConfig config = channels == 8 ? vcard::CardConfig::eightChannel() : vcard::CardConfig::sixteenChannel();
    // Set before the card is constructed, so the card is built with this firmware word.
    config.firmwareVersion = firmware;
    vcard::VirtualCard card(config);

    driverkit::Runtime runtime;
    if (runtime.loadInfoPlist(plist) != kIOReturnSuccess) {
        std::fprintf(stderr, "cannot load %s\n", plist.c_str());
        return 1;
    }
    IOPCIDevice* nub = runtime.addPciFunction(card);
    // Null when no driver service came up on the new PCI function, which ends the program with
    // status 1.
    IOService* service = runtime.serviceOn(nub);
    if (!service) {
        std::fprintf(stderr, "the driver did not start on the virtual unit\n");
        return 1;
    }

    std::printf("%s, registry properties:\n", driverkit::Runtime::serviceName(service).c_str());
    OSDictionary* properties = nullptr;
    if (service->CopyProperties(&properties) == kIOReturnSuccess && properties) {
        // The callback prints each key and returns false for every one.
        properties->iterate([](const char* key, OSObject* value) {
            printProperty(key, value);
            return false;
        });
        // CopyProperties hands over a reference, released once printing is done.
        properties->release();
    }

    IOUserClient* client = nullptr;
    if (runtime.openUserClient(service, kUserClientType_Audio, &client) != kIOReturnSuccess) {
        std::fprintf(stderr, "cannot open an audio client\n");
        return 1;
    }
    IOMemoryDescriptor* memory = nullptr;
    uint64_t options = 0;
    // A failure to copy or map the control block only skips its printout; the program still closes
    // the client and exits 0.
    if (runtime.copyClientMemory(client, kMemoryType_ControlBlock, &options, &memory) == kIOReturnSuccess && memory) {
        IOMemoryMap* map = nullptr;
        if (memory->CreateMapping(0, 0, 0, 0, 0, &map) == kIOReturnSuccess && map) {
            // Fields are read straight through the mapped address, so they show the block as the
            // driver left it after the client opened.
            printControlBlock(*reinterpret_cast<const ControlBlock*>(map->GetAddress()));
            map->release();
        }
        memory->release();
    }
    // Closed whether or not the control block could be printed.
    runtime.closeUserClient(client);
    return 0;
}
