/* A program that uses every unit's audio and update connections in a random
 * but repeatable order: opens and closes connections of both kinds, takes
 * channels, streams, maps memory, stores calibration, erases, starts and
 * stops updates and sends sections, often closing right after a section.
 * Refusals (busy, no channels, ...) are part of such use and are not errors.
 *
 * usage: client_mix SEED STEPS
 * At the end it leaves what is still open to its exit. Prints "steps=N";
 * exit status 0 unless no unit could be reached, at the start or, once
 * every unit has gone (unplugged, or its machine ended), on the way. */
#include <IOKit/IOKitLib.h>

#include "VQXUserClientInterface.h"
#include "failure_reason.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxUnits = 8, kMaxConnections = 4 };

struct Connection {
    io_connect_t port;
    uint32_t type;
    mach_vm_address_t mapped; /* one mapping at a time */
    uint32_t mappedType;
};

static uint32_t state;

static uint32_t next_random(void)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

static uint32_t below(uint32_t n)
{
    return n ? next_random() % n : 0;
}

static void scalar(io_connect_t port, uint32_t selector, const uint64_t* in, uint32_t count)
{
    uint64_t out = 0;
    uint32_t outCount = 1;
    IOConnectCallScalarMethod(port, selector, in, count, &out, &outCount);
}

static void audio_step(struct Connection* c)
{
    static const uint32_t types[] = { kMemoryType_H2CSamples, kMemoryType_C2HSamples, kMemoryType_ControlBlock,
                                      kMemoryType_ClientRecord };
    switch (below(7)) {
    case 0: {
        uint64_t in[2] = { below(5), below(16) };
        scalar(c->port, method_RequestNumChannels, in, 2);
        break;
    }
    case 1: scalar(c->port, method_StartHardware, NULL, 0); break;
    case 2: scalar(c->port, method_StopHardware, NULL, 0); break;
    case 3:
        if (c->mapped) {
            IOConnectUnmapMemory64(c->port, c->mappedType, mach_task_self(), c->mapped);
            c->mapped = 0;
        } else {
            mach_vm_size_t size = 0;
            c->mappedType = types[below(4)];
            if (IOConnectMapMemory64(c->port, c->mappedType, mach_task_self(), &c->mapped, &size, kIOMapAnywhere)
                != KERN_SUCCESS)
                c->mapped = 0;
        }
        break;
    case 4: {
        uint32_t words[80];
        for (unsigned i = 0; i < 80; ++i)
            words[i] = next_random();
        IOConnectCallStructMethod(c->port, method_StoreCalibration, words, 4 * (1 + below(80)), NULL, NULL);
        break;
    }
    case 5: {
        uint64_t in[2] = { 0, 0 };
        scalar(c->port, method_TestRead, in, 2);
        break;
    }
    default: usleep(below(300)); break;
    }
}

static void update_step(struct Connection* c)
{
    switch (below(8)) {
    case 0:
        if (below(4) == 0)
            scalar(c->port, method_EraseNVM, NULL, 0);
        break;
    case 1: scalar(c->port, method_StartUpdate, NULL, 0); break;
    case 2: scalar(c->port, method_StopUpdate, NULL, 0); break;
    case 3:
    case 4: {
        static unsigned char section[kUpdateSectionSize];
        size_t length = 1 + below(kUpdateSectionSize);
        memset(section, (int)below(256), length);
        IOConnectCallStructMethod(c->port, method_TransferUpdateSection, section, length, NULL, NULL);
        break;
    }
    case 5: scalar(c->port, method_QueryUpdateReady, NULL, 0); break;
    default: usleep(below(100)); break;
    }
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    state = (uint32_t)strtoul(argv[1], NULL, 0);
    unsigned steps = (unsigned)strtoul(argv[2], NULL, 0);

    io_service_t units[kMaxUnits];
    unsigned unitCount = 0;
    io_iterator_t iterator = 0;
    kern_return_t kr =
        IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &iterator);
    if (kr != KERN_SUCCESS) {
        fprintf(stderr, "client_mix: finding the units failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 3;
    }
    for (io_service_t s; unitCount < kMaxUnits && (s = IOIteratorNext(iterator));)
        units[unitCount++] = s;
    IOObjectRelease(iterator);
    if (unitCount == 0) {
        fprintf(stderr, "client_mix: there is no unit\n");
        return 3;
    }
    int gone[kMaxUnits] = { 0 };
    unsigned goneCount = 0;

    struct Connection open[kMaxConnections];
    unsigned openCount = 0;
    for (unsigned step = 0; step < steps; ++step) {
        uint32_t pick = below(10);
        if (pick == 0 && openCount < kMaxConnections) {
            struct Connection c = { 0, below(2) ? kUserClientType_Update : kUserClientType_Audio, 0, 0 };
            unsigned u = below(unitCount);
            kr = IOServiceOpen(units[u], mach_task_self(), c.type, &c.port);
            if (kr == KERN_SUCCESS)
                open[openCount++] = c;
            else if (kr == kIOReturnNoDevice && !gone[u]++ && ++goneCount == unitCount) {
                fprintf(stderr, "client_mix: every unit has gone (unplugged, or its machine ended) by step %u\n", step);
                return 3;
            }
        } else if (pick == 1 && openCount > 0) {
            unsigned i = below(openCount);
            IOServiceClose(open[i].port);
            open[i] = open[--openCount];
        } else if (openCount > 0) {
            struct Connection* c = &open[below(openCount)];
            if (c->type == kUserClientType_Audio)
                audio_step(c);
            else
                update_step(c);
            /* Update connections often close right after a step: a section
             * may still be on the channel. */
            if (c->type == kUserClientType_Update && below(6) == 0) {
                IOServiceClose(c->port);
                *c = open[--openCount];
            }
        }
    }
    printf("steps=%u open=%u\n", steps, openCount);
    for (unsigned i = 0; i < unitCount; ++i)
        IOObjectRelease(units[i]);
    return 0;
}
