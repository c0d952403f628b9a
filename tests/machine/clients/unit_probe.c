/* Watches and inspects VQX units through I/O Kit, as an application does.
 *
 *   unit_probe watch [thread]  arrivals and removals as they happen, one line
 *                              each, on the main run loop (or, with "thread",
 *                              on a second thread's run loop); runs until killed
 *   unit_probe channels        each unit's device UID, "max channels" and
 *                              "channels available"
 *   unit_probe survive         opens the first unit and maps its ControlBlock,
 *                              prints "ready", waits for the unit to be
 *                              terminated, then reports what calls on the
 *                              connection and the mapping still give
 *   unit_probe rejoin          the same up to the termination, keeping the
 *                              connection open; then waits for a unit to
 *                              arrive (a machine serving again), opens it
 *                              and reports what the old and the new unit's
 *                              handles give
 *   unit_probe calibration ROOM...
 *                              asks the first unit for its calibration words
 *                              into a buffer of each ROOM bytes; reports the
 *                              answer, the size given back, the last word when
 *                              it came, and whether every byte the answer did
 *                              not cover was left as it was
 *   unit_probe open            opens an audio and an update client of each
 *                              unit and prints what each open answered */
#include <IOKit/IOKitLib.h>

#include "VQXUserClientInterface.h"
#include "failure_reason.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each mode of main finds units through IOServiceNameMatching on kVQXDriverServiceName and prints
   one line per result. watch and open_until_terminated register notification ports on the calling
   thread's run loop and drain each new iterator at once. That drain both handles units already
   present and arms the notification. Callbacks reach their flags through static ints passed as
   refcon. The waiting loops call CFRunLoopRun until the flags the callbacks set are up. rejoin
   builds on the same setup and then waits for an arrival. gLoopThread holds the thread running
   watch, so callbacks can report whether they ran on it. */
static pthread_t gLoopThread;

/* Fills out with the string property, or leaves it empty when the property is missing or not a
   string. The pointer fast path is tried first and truncated by snprintf. Otherwise
   CFStringGetCString copies, and its failure, for instance when the text does not fit, also leaves
   out empty. */
static void text_property(io_service_t service, const char* key, char* out, size_t size)
{
    out[0] = '\0';
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, name, kCFAllocatorDefault, 0);
    CFRelease(name);
    if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
        const char* bytes = CFStringGetCStringPtr((CFStringRef)value, kCFStringEncodingMacRoman);
        if (bytes)
            snprintf(out, size, "%s", bytes);
        else if (!CFStringGetCString((CFStringRef)value, out, (CFIndex)size, kCFStringEncodingMacRoman))
            out[0] = '\0';
    }
    if (value)
        CFRelease(value);
}

/* Returns -1 when the property is missing or not a number; otherwise reads it as a 32-bit signed
   value. */
static long number_property(io_service_t service, const char* key)
{
    int32_t number = -1;
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, name, kCFAllocatorDefault, 0);
    CFRelease(name);
    if (value && CFGetTypeID(value) == CFNumberGetTypeID())
        CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &number);
    if (value)
        CFRelease(value);
    return number;
}

/* Yields 1 only on the thread that last entered watch. */
static int on_loop_thread(void) { return pthread_equal(pthread_self(), gLoopThread) != 0; }

/* Prints the registry ID and device UID of each service the iterator yields, releasing each one.
   It is called once directly to list the units already present, then by the port for each later
   match. */
static void arrived(void* refcon, io_iterator_t iterator)
{
    (void)refcon;
    for (io_service_t s; (s = IOIteratorNext(iterator));) {
        uint64_t id = 0;
        char uid[200];
        IORegistryEntryGetRegistryEntryID(s, &id);
        text_property(s, kVQXPropertyDeviceUID, uid, sizeof uid);
        printf("arrived %llu %s loop_thread=%d\n", (unsigned long long)id, uid, on_loop_thread());
        IOObjectRelease(s);
    }
    fflush(stdout);
}

/* Drains the terminated iterator but prints only once *armed is set, so the first, direct drain
   that arms the notification reports nothing. */
static void removed(void* refcon, io_iterator_t iterator)
{
    int* armed = refcon;
    for (io_service_t s; (s = IOIteratorNext(iterator));) {
        uint64_t id = 0;
        IORegistryEntryGetRegistryEntryID(s, &id);
        if (*armed)
            printf("removed %llu loop_thread=%d\n", (unsigned long long)id, on_loop_thread());
        IOObjectRelease(s);
    }
    fflush(stdout);
}

/* Sets up both notifications on the calling thread's run loop, then runs that loop. Terminations
   are drained before armed is set and arrivals after it. As a result, units already present print
   as arrived, while none print as removed. */
static void* watch(void* unused)
{
    (void)unused;
    gLoopThread = pthread_self();
    /* Static, so the pointer handed as refcon stays valid for as long as the port can call
       removed. */
    static int armed = 0;
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    io_iterator_t gone = 0, came = 0;
    kern_return_t kr = IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                                        IOServiceNameMatching(kVQXDriverServiceName), removed, &armed, &gone);
    removed(&armed, gone);
    armed = 1;
    kern_return_t kr2 = IOServiceAddMatchingNotification(port, kIOFirstMatchNotification,
                                                         IOServiceNameMatching(kVQXDriverServiceName), arrived, NULL, &came);
    arrived(NULL, came);
    /* ready prints only after both initial drains, so every line after it is a live event; it
       carries both registration statuses. */
    printf("ready terminate=0x%08x match=0x%08x\n", kr, kr2);
    fflush(stdout);
    CFRunLoopRun();
    return NULL;
}

/* Lists each matching unit's UID with its max and available channel counts; a count is -1 when its
   property is absent or not a number. */
static int channels(void)
{
    io_iterator_t units = 0;
    kern_return_t kr = IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &units);
    if (kr != KERN_SUCCESS) {
        fprintf(stderr, "unit_probe: finding the units failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 3;
    }
    for (io_service_t s; (s = IOIteratorNext(units));) {
        char uid[200];
        text_property(s, kVQXPropertyDeviceUID, uid, sizeof uid);
        printf("unit %s max=%ld available=%ld\n", uid, number_property(s, kVQXPropertyMaxChannels),
               number_property(s, kVQXPropertyChannelsAvailable));
        IOObjectRelease(s);
    }
    IOObjectRelease(units);
    return 0;
}

static io_service_t gWatched;

/* Sets *seen when the terminated service is the one that was opened. It stops the current run loop
   whenever seen is set, whether now or earlier. Other units' terminations are only released. */
static void watched_gone(void* refcon, io_iterator_t iterator)
{
    int* seen = refcon;
    for (io_service_t s; (s = IOIteratorNext(iterator));) {
        if (IOObjectIsEqualTo(s, gWatched))
            *seen = 1;
        IOObjectRelease(s);
    }
    if (*seen)
        CFRunLoopStop(CFRunLoopGetCurrent());
}

/* Issues method_TestRead with two zero inputs and room for one output, keeping only the status;
   callers use it to see how a connection answers after termination. */
static kern_return_t read_firmware(io_connect_t connection)
{
    uint64_t input[2] = { 0, 0 }, output = 0;
    uint32_t count = 1;
    return IOConnectCallScalarMethod(connection, method_TestRead, input, 2, &output, &count);
}

static io_service_t gArrived;

/* Once *armed is set, keeps the first arriving service in gArrived, holding its reference, and
   stops the run loop. Services seen before arming, or after one is kept, are released. */
static void arrivals(void* refcon, io_iterator_t iterator)
{
    int* armed = refcon;
    for (io_service_t s; (s = IOIteratorNext(iterator));) {
        if (*armed && !gArrived) {
            gArrived = s;
            CFRunLoopStop(CFRunLoopGetCurrent());
        } else {
            IOObjectRelease(s);
        }
    }
}

/* Opens the first unit and maps its ControlBlock, prints "ready", waits for
 * the unit to be terminated and reports a call on the connection and what
 * the mapping holds. With `arrivals_too` it also follows arrivals, for
 * rejoin. */
static int open_until_terminated(io_connect_t* connection, mach_vm_address_t* address,
                                 IONotificationPortRef* port, int arrivals_too)
{
    /* Takes the first matching unit; its reference stays in gWatched, and survive and rejoin
       release it. */
    gWatched = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName));
    if (!gWatched) {
        fprintf(stderr, "unit_probe: there is no unit\n");
        return 3;
    }
    kern_return_t kr = IOServiceOpen(gWatched, mach_task_self(), kUserClientType_Audio, connection);
    if (kr != KERN_SUCCESS) {
        fprintf(stderr, "unit_probe: opening the unit failed: 0x%08x%s\n", kr, failure_reason(kr));
        return 3;
    }
    mach_vm_size_t size = 0;
    if (IOConnectMapMemory64(*connection, kMemoryType_ControlBlock, mach_task_self(), address, &size, kIOMapAnywhere))
        return 4;
    /* Static, so the refcon pointers stay valid for the port's callbacks after this function
       returns, while the callers keep running the loop. */
    static int seen = 0, armed = 0;
    *port = IONotificationPortCreate(kIOMainPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(*port), kCFRunLoopDefaultMode);
    io_iterator_t gone = 0, came = 0;
    IOServiceAddMatchingNotification(*port, kIOTerminatedNotification, IOServiceNameMatching(kVQXDriverServiceName),
                                     watched_gone, &seen, &gone);
    /* The direct drain arms the terminated notification; if the unit is already gone, seen is set
       here and the wait below does not run. */
    watched_gone(&seen, gone);
    if (arrivals_too) {
        IOServiceAddMatchingNotification(*port, kIOFirstMatchNotification, IOServiceNameMatching(kVQXDriverServiceName),
                                         arrivals, &armed, &came);
        arrivals(&armed, came); /* the unit already present */
        /* Armed only after the units already present are drained, so only a later arrival becomes
           gArrived. */
        armed = 1;
    }
    printf("ready\n");
    fflush(stdout);
    /* Repeats because in rejoin an arrival can stop the loop before the termination is seen; only
       seen ends the wait. */
    while (!seen)
        CFRunLoopRun();

    /* Both probes come after the termination: the status a call on the old connection gets, and
       what the still-mapped ControlBlock reads. */
    kern_return_t call = read_firmware(*connection);
    const volatile ControlBlock* block = (const volatile ControlBlock*)(uintptr_t)*address;
    printf("terminated call=0x%08x mapped_max=%u\n", call, block->maxChannels);
    fflush(stdout);
    return 0;
}

/* After the termination, unmaps, closes and tries to reopen the terminated service, printing the
   three statuses. */
static int survive(void)
{
    io_connect_t connection = 0;
    mach_vm_address_t address = 0;
    IONotificationPortRef port = NULL;
    int failed = open_until_terminated(&connection, &address, &port, 0);
    if (failed)
        return failed;
    kern_return_t unmapped = IOConnectUnmapMemory64(connection, kMemoryType_ControlBlock, mach_task_self(), address);
    kern_return_t closed = IOServiceClose(connection);
    kern_return_t reopened = IOServiceOpen(gWatched, mach_task_self(), kUserClientType_Audio, &connection);
    printf("unmap=0x%08x close=0x%08x reopen=0x%08x\n", unmapped, closed, reopened);
    IONotificationPortDestroy(port);
    IOObjectRelease(gWatched);
    return 0;
}

/* Keeps the old connection and mapping open through the termination and waits for a new unit. It
   then reports what opens and calls on the new and the old service handles give, and finally tears
   down both connections. */
static int rejoin(void)
{
    io_connect_t old = 0;
    mach_vm_address_t address = 0;
    IONotificationPortRef port = NULL;
    int failed = open_until_terminated(&old, &address, &port, 1);
    if (failed)
        return failed;
    /* gArrived may already be set when the termination is seen, in which case there is no further
       wait. */
    while (!gArrived)
        CFRunLoopRun();

    /* The new unit first: its connection may take the number the old one had. */
    io_connect_t fresh = 0;
    kern_return_t opened = IOServiceOpen(gArrived, mach_task_self(), kUserClientType_Audio, &fresh);
    kern_return_t freshCall = read_firmware(fresh);
    char freshUid[200], oldUid[200];
    text_property(gArrived, kVQXPropertyDeviceUID, freshUid, sizeof freshUid);
    kern_return_t oldCall = read_firmware(old);
    io_connect_t again = 0;
    kern_return_t reopened = IOServiceOpen(gWatched, mach_task_self(), kUserClientType_Audio, &again);
    text_property(gWatched, kVQXPropertyDeviceUID, oldUid, sizeof oldUid);
    /* same_handle shows whether the arriving entry is the very registry entry that was terminated. */
    printf("arrived same_handle=%d open=0x%08x call=0x%08x uid=%s old_call=0x%08x old_reopen=0x%08x old_uid=%s\n",
           IOObjectIsEqualTo(gArrived, gWatched), opened, freshCall, freshUid, oldCall, reopened, oldUid);

    kern_return_t unmapped = IOConnectUnmapMemory64(old, kMemoryType_ControlBlock, mach_task_self(), address);
    kern_return_t closedOld = IOServiceClose(old);
    kern_return_t closedFresh = IOServiceClose(fresh);
    printf("unmap=0x%08x close_old=0x%08x close_new=0x%08x\n", unmapped, closedOld, closedFresh);
    IONotificationPortDestroy(port);
    IOObjectRelease(gWatched);
    IOObjectRelease(gArrived);
    return 0;
}

/* For each ROOM word, parsed by strtoul with base 0 so hex such as 0x40 also works, it fills a
   buffer of ROOM plus kGuardBytes bytes with kUntouched. It then passes the first ROOM bytes to
   method_GetCalibration. size goes in as ROOM and comes back as the size the call reports. */
static int calibration(int count, char** rooms)
{
    enum { kGuardBytes = 16, kUntouched = 0xEE };
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName));
    io_connect_t connection = 0;
    if (!service || IOServiceOpen(service, mach_task_self(), kUserClientType_Audio, &connection))
        return 3;
    for (int i = 0; i < count; ++i) {
        size_t room = strtoul(rooms[i], NULL, 0);
        unsigned char* buffer = malloc(room + kGuardBytes);
        if (!buffer)
            return 4;
        memset(buffer, kUntouched, room + kGuardBytes);
        size_t size = room;
        kern_return_t kr = IOConnectCallStructMethod(connection, method_GetCalibration, NULL, 0, buffer, &size);
        uint32_t last = 0;
        /* Bytes 60 to 63 are the sixteenth 32-bit word; a shorter answer leaves word15 at 0. */
        if (size >= 64)
            memcpy(&last, buffer + 60, sizeof last);
        /* untouched is 0 outright when the reported size runs past the guard bytes. Otherwise
           every byte from size to the guard's end must still hold kUntouched; for example, room 32
           with size 16 checks bytes 16 through 47. */
        int untouched = size <= room + kGuardBytes;
        for (size_t b = size; untouched && b < room + kGuardBytes; ++b)
            untouched = buffer[b] == kUntouched;
        printf("room=%zu status=0x%08x size=%zu word15=0x%08x untouched=%d\n", room, kr, size, last, untouched);
        free(buffer);
    }
    fflush(stdout);
    IOServiceClose(connection);
    IOObjectRelease(service);
    return 0;
}

/* Tries each unit with both client types, printing each open's status and closing only the
   connections that opened. */
static int open_clients(void)
{
    io_iterator_t units = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching(kVQXDriverServiceName), &units))
        return 3;
    for (io_service_t service; (service = IOIteratorNext(units));) {
        const uint32_t types[2] = { kUserClientType_Audio, kUserClientType_Update };
        for (int i = 0; i < 2; ++i) {
            io_connect_t connection = 0;
            kern_return_t kr = IOServiceOpen(service, mach_task_self(), types[i], &connection);
            printf("open type=%u status=0x%08x\n", types[i], kr);
            if (kr == KERN_SUCCESS)
                IOServiceClose(connection);
        }
        IOObjectRelease(service);
    }
    IOObjectRelease(units);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv)
{
    /* With no mode argument, none of the names match and the usage line prints with status 2. */
    const char* mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "watch")) {
        /* With thread, watch runs on a second thread while main blocks in the join, so the
           callbacks report loop_thread=1 from that thread. */
        if (argc > 2 && !strcmp(argv[2], "thread")) {
            pthread_t thread;
            pthread_create(&thread, NULL, watch, NULL);
            pthread_join(thread, NULL);
        } else {
            watch(NULL);
        }
        return 0;
    }
    if (!strcmp(mode, "channels"))
        return channels();
    if (!strcmp(mode, "survive"))
        return survive();
    if (!strcmp(mode, "rejoin"))
        return rejoin();
    /* Passes the words after the mode; with none, the unit is still opened and closed but nothing
       is asked. */
    if (!strcmp(mode, "calibration"))
        return calibration(argc - 2, argv + 2);
    if (!strcmp(mode, "open"))
        return open_clients();
    fprintf(stderr, "usage: unit_probe watch [thread] | channels | survive | rejoin | calibration ROOM... | open\n");
    return 2;
}
