/* A firmware updater as an outside developer writes one: it erases the
 * unit's NVM and sends an image through the update connection in 4096-byte
 * sections, waiting for the driver to report each one done.
 *
 * usage: firmware_updater IMAGE [unit]
 * Exit status 0 when every step succeeded; otherwise the failed step is
 * named on standard error (with "the unit has gone" when it was unplugged
 * or its machine ended). */
#include <IOKit/IOKitLib.h>

#include "VQXUserClientInterface.h"
#include "failure_reason.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Reads the whole image file into memory and opens the update client of the unit at the zero-based
   index given second (0 by default). It erases the NVM, starts the update, then sends the image in
   kUpdateSectionSize pieces. After each piece it polls method_QueryUpdateReady every 100
   microseconds until it reports ready or five seconds pass. seconds_now supplies the monotonic
   clock for those deadlines, so wall-clock changes cannot stretch or cut them. The exit status
   names the step: 2 for arguments or file, 3 for finding or opening, 4 for erase or start, 5 for a
   transfer, 6 for readiness, 7 for stop or close. */
static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    FILE* file = fopen(argv[1], "rb");
    if (!file)
        return 2;
    fseek(file, 0, SEEK_END);
    long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* Asks for at least one byte, so an empty file still gets a buffer; a length of 0 then sends
       no section at all. */
    unsigned char* image = malloc(length > 0 ? (size_t)length : 1);
    if (!image || fread(image, 1, (size_t)length, file) != (size_t)length)
        return 2;
    fclose(file);
    /* atoi gives 0 for a non-numeric word, so such an argument selects the first unit. */
    unsigned unit = argc > 2 ? (unsigned)atoi(argv[2]) : 0;

    io_iterator_t units = 0;
    kern_return_t kr = IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &units);
    if (kr != KERN_SUCCESS) {
        fprintf(stderr, "firmware_updater: finding the units failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 3;
    }
    io_service_t service = 0;
    /* Steps the iterator unit+1 times, releasing each service it passes, so service ends on the
       unit-th match; for example unit 2 takes the third. If the matches run out, service ends as
       0. */
    for (unsigned i = 0; i <= unit; ++i) {
        if (service)
            IOObjectRelease(service);
        service = IOIteratorNext(units);
    }
    IOObjectRelease(units);
    if (!service) {
        fprintf(stderr, "firmware_updater: there is no unit %u\n", unit);
        return 3;
    }
    io_connect_t connection = 0;
    kr = IOServiceOpen(service, mach_task_self(), kUserClientType_Update, &connection);
    if (kr != KERN_SUCCESS) {
        fprintf(stderr, "firmware_updater: opening the unit failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 3;
    }

    /* Start is only tried after erase succeeds, because || short-circuits; kr keeps the status of
       whichever call failed. */
    if ((kr = IOConnectCallScalarMethod(connection, method_EraseNVM, NULL, 0, NULL, NULL)) != KERN_SUCCESS
        || (kr = IOConnectCallScalarMethod(connection, method_StartUpdate, NULL, 0, NULL, NULL)) != KERN_SUCCESS) {
        fprintf(stderr, "firmware_updater: erasing or starting failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 4;
    }
    unsigned sections = 0;
    /* With 4096-byte sections, a 10000-byte image goes out as 4096, 4096 and 1808 bytes, and
       sections ends at 3. */
    for (long offset = 0; offset < length; offset += kUpdateSectionSize, ++sections) {
        size_t size = (size_t)(length - offset) < kUpdateSectionSize ? (size_t)(length - offset) : kUpdateSectionSize;
        kr = IOConnectCallStructMethod(connection, method_TransferUpdateSection, image + offset, size, NULL, NULL);
        if (kr != KERN_SUCCESS) {
            fprintf(stderr, "firmware_updater: section %u failed: 0x%08x%s\n", sections, kr, failure_reason(kr));
            return 5;
        }
        uint64_t ready = 0;
        /* Each section gets its own five-second budget, counted from the end of its transfer. */
        double deadline = seconds_now() + 5.0;
        while (!ready) {
            uint32_t count = 1;
            kr = IOConnectCallScalarMethod(connection, method_QueryUpdateReady, NULL, 0, &ready, &count);
            /* The deadline is checked only after a query, so at least one query is made per
               section; a reply that does not carry exactly one output scalar also fails. */
            if (kr != KERN_SUCCESS || count != 1 || seconds_now() > deadline) {
                fprintf(stderr, "firmware_updater: section %u not done: 0x%08x%s\n", sections, kr, failure_reason(kr));
                return 6;
            }
            if (!ready)
                usleep(100);
        }
    }
    /* Stop and close are both attempted and printed even when stop fails; the exit status is 0
       only when both succeed. */
    kr = IOConnectCallScalarMethod(connection, method_StopUpdate, NULL, 0, NULL, NULL);
    kern_return_t closed = IOServiceClose(connection);
    IOObjectRelease(service);
    free(image);
    printf("sections=%u bytes=%ld stop=0x%08x close=0x%08x\n", sections, length, kr, closed);
    return kr == KERN_SUCCESS && closed == KERN_SUCCESS ? 0 : 7;
}
