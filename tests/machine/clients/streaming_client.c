/* A streaming program as an outside developer writes one: it finds a VQX
 * unit, opens an audio connection, takes channels, maps the rings and the
 * two records, writes a pattern into its output channels, starts, watches
 * the transfer indices advance and finds its pattern looped back in the
 * card-to-host ring, then stops and closes.
 *
 * It watches its unit's service and ends as soon as the unit goes away
 * (unplugged, or its machine ended), saying so on standard error.
 *
 * usage: streaming_client [-u unit] [-n channels] [-f first] [-r rate] [-t seconds] [-H]
 *   -H  hold: stay streaming after the start ("streaming" on stdout) until
 *       killed, printing "restarted" for each streaming reset
 * Exit status 0 when the transfer rate and the loopback are right; 1 when
 * they are not, 3 when a call before the start failed, 4 when a mapping
 * failed, 5 when the unit went away. */
#include <IOKit/IOKitLib.h>

#include "VQXUserClientInterface.h"
#include "failure_reason.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void fail(const char* what, kern_return_t kr, int status)
{
    fprintf(stderr, "streaming_client: %s failed: 0x%08x%s\n", what, kr, failure_reason(kr));
    exit(status);
}

static io_service_t gUnit;
static IONotificationPortRef gUnitWatch;
static int gUnitGone;

static void terminated(void* refcon, io_iterator_t iterator)
{
    (void)refcon;
    for (io_service_t s; (s = IOIteratorNext(iterator));) {
        if (IOObjectIsEqualTo(s, gUnit))
            gUnitGone = 1;
        IOObjectRelease(s);
    }
}

/* Has this thread's run loop report the unit's termination. */
static void watch_unit(io_service_t unit)
{
    gUnit = unit;
    gUnitWatch = IONotificationPortCreate(kIOMainPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(gUnitWatch), kCFRunLoopDefaultMode);
    io_iterator_t iterator = 0;
    kern_return_t kr = IOServiceAddMatchingNotification(gUnitWatch, kIOTerminatedNotification,
                                                        IOServiceNameMatching(kVQXDriverServiceName), terminated, NULL,
                                                        &iterator);
    if (kr != KERN_SUCCESS)
        fail("watching the unit", kr, 3);
    terminated(NULL, iterator); /* drains the iterator, which arms it */
}

/* Waits for about `seconds`, taking the unit's termination on the way; ends
 * the program when the unit has gone. */
static void wait_while_the_unit_is_there(double seconds)
{
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
    if (gUnitGone) {
        fprintf(stderr, "streaming_client: the unit has gone (unplugged, or its machine ended)\n");
        exit(5);
    }
}

static uint32_t pattern(uint32_t channel, uint32_t frame)
{
    return 0x5A000000u | (channel << 16) | (frame & 0xFFFFu);
}

static int64_t sample_rate_of(io_service_t service)
{
    int64_t rate = 0;
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, CFSTR(kVQXPropertySampleRate), kCFAllocatorDefault, 0);
    if (value && CFGetTypeID(value) == CFNumberGetTypeID())
        CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &rate);
    if (value)
        CFRelease(value);
    return rate;
}

static void* map_type(io_connect_t connection, uint32_t type, mach_vm_size_t minimum)
{
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    kern_return_t kr = IOConnectMapMemory64(connection, type, mach_task_self(), &address, &size, kIOMapAnywhere);
    if (kr != KERN_SUCCESS || size < minimum) {
        fprintf(stderr, "streaming_client: mapping memory type %u failed: 0x%08x%s (size %llu)\n", type, kr,
                failure_reason(kr), (unsigned long long)size);
        exit(4);
    }
    return (void*)(uintptr_t)address;
}

int main(int argc, char** argv)
{
    unsigned unit = 0, channels = 4, first = 0;
    uint64_t rate = 0;
    double duration = 0.5;
    int hold = 0;
    for (int opt; (opt = getopt(argc, argv, "u:n:f:r:t:H")) != -1;) {
        switch (opt) {
        case 'u': unit = (unsigned)atoi(optarg); break;
        case 'n': channels = (unsigned)atoi(optarg); break;
        case 'f': first = (unsigned)atoi(optarg); break;
        case 'r': rate = (uint64_t)atoll(optarg); break;
        case 't': duration = atof(optarg); break;
        case 'H': hold = 1; break;
        default: return 2;
        }
    }

    io_iterator_t units = 0;
    kern_return_t kr = IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &units);
    if (kr != KERN_SUCCESS)
        fail("finding the units", kr, 3);
    io_service_t service = 0;
    for (unsigned i = 0; i <= unit; ++i) {
        if (service)
            IOObjectRelease(service);
        service = IOIteratorNext(units);
    }
    IOObjectRelease(units);
    if (!service) {
        fprintf(stderr, "streaming_client: there is no unit %u\n", unit);
        return 3;
    }
    watch_unit(service);

    io_connect_t connection = 0;
    kr = IOServiceOpen(service, mach_task_self(), kUserClientType_Audio, &connection);
    if (kr != KERN_SUCCESS)
        fail("opening the unit", kr, 3);
    uint64_t request[2] = { channels, first };
    kr = IOConnectCallScalarMethod(connection, method_RequestNumChannels, request, 2, NULL, NULL);
    if (kr != KERN_SUCCESS)
        fail("requesting channels", kr, 3);
    if (rate) {
        kr = IOConnectCallScalarMethod(connection, method_SetSampleRate, &rate, 1, NULL, NULL);
        if (kr != KERN_SUCCESS)
            fail("setting the sample rate", kr, 3);
    }

    uint32_t* h2c = map_type(connection, kMemoryType_H2CSamples, kVQXH2CRingBytes);
    volatile const uint32_t* c2h = map_type(connection, kMemoryType_C2HSamples, kVQXC2HRingBytes);
    volatile const ControlBlock* block = map_type(connection, kMemoryType_ControlBlock, sizeof(ControlBlock));
    ClientRecord* record = map_type(connection, kMemoryType_ClientRecord, sizeof(ClientRecord));

    uint32_t granted = record->grantedChannels;
    for (uint32_t frame = 0; frame < kVQXRingFrames; ++frame)
        for (uint32_t k = 0; k < granted; ++k)
            h2c[frame * 32 + record->channelMap[k]] = pattern(record->channelMap[k], frame);

    kr = IOConnectCallScalarMethod(connection, method_StartHardware, NULL, 0, NULL, NULL);
    if (kr != KERN_SUCCESS)
        fail("starting", kr, 3);
    record->hardwareRestarted = 0;
    if (hold) {
        /* Reports each streaming reset the driver flags in the record, and
         * clears the flag as a streaming program does. */
        printf("streaming granted=%u\n", granted);
        fflush(stdout);
        for (;;) {
            wait_while_the_unit_is_there(0.01);
            if (record->hardwareRestarted) {
                record->hardwareRestarted = 0;
                printf("restarted\n");
                fflush(stdout);
            }
        }
    }

    /* Count transfers from an index change on, for at least the duration
     * and at least one whole ring. A gap between two looks longer than half
     * a ring could hide a wrap, so the count starts again after one. */
    const uint32_t perRing = block->transfersPerRing;
    const uint32_t framesPerTransfer = block->framesPerTransfer;
    const double expected = (double)sample_rate_of(service) / framesPerTransfer;
    const double safeGap = expected > 0 ? perRing / expected / 2 : 0.01;
    uint32_t last = block->c2hCurrentIndex;
    uint64_t counted = 0;
    double deadline = seconds_now() + 10.0, start = 0, looked = seconds_now();
    while (seconds_now() < deadline) {
        wait_while_the_unit_is_there(0.001);
        double now = seconds_now();
        uint32_t index = block->c2hCurrentIndex;
        if (now - looked > safeGap) {
            start = 0;
            counted = 0;
        }
        looked = now;
        if (index == last)
            continue;
        if (start == 0)
            start = now;
        else
            counted += (index + perRing - last) % perRing;
        last = index;
        if (start != 0 && now - start >= duration && counted > perRing)
            break;
    }
    double elapsed = start != 0 ? seconds_now() - start : 0;
    double measured = elapsed > 0 ? (double)counted / elapsed : 0;

    uint32_t matched = 0, mismatched = 0;
    for (uint32_t frame = 0; frame < kVQXRingFrames; ++frame) {
        int ok = 1;
        for (uint32_t k = 0; k < granted; ++k)
            if (c2h[frame * 16 + record->channelMap[k]] != pattern(record->channelMap[k], frame))
                ok = 0;
        if (ok)
            ++matched;
        else
            ++mismatched;
    }

    kern_return_t stopped = IOConnectCallScalarMethod(connection, method_StopHardware, NULL, 0, NULL, NULL);
    IOConnectUnmapMemory64(connection, kMemoryType_H2CSamples, mach_task_self(), (mach_vm_address_t)(uintptr_t)h2c);
    IOConnectUnmapMemory64(connection, kMemoryType_C2HSamples, mach_task_self(), (mach_vm_address_t)(uintptr_t)c2h);
    IOConnectUnmapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), (mach_vm_address_t)(uintptr_t)block);
    IOConnectUnmapMemory64(connection, kMemoryType_ClientRecord, mach_task_self(), (mach_vm_address_t)(uintptr_t)record);
    kern_return_t closed = IOServiceClose(connection);
    IONotificationPortDestroy(gUnitWatch);
    IOObjectRelease(service);

    printf("granted=%u frames_per_transfer=%u transfers_per_second=%.1f expected=%.1f loopback_frames=%u mismatched=%u "
           "stop=0x%08x close=0x%08x\n",
           granted, framesPerTransfer, measured, expected, matched, mismatched, stopped, closed);
    int rateOk = expected > 0 && fabs(measured - expected) / expected < 0.1;
    return rateOk && mismatched == 0 && granted == channels && stopped == KERN_SUCCESS && closed == KERN_SUCCESS ? 0 : 1;
}
