// Calls on names a process does not hold answer an error, never crash; so
// do calls while no machine can be reached.
#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Fixture that points VQX_MACHINE_SOCKET at a path inside a folder that does not exist, so no
// machine can be reached in this suite's tests; the last argument of setenv replaces any value
// already in the environment.
class NoMachine : public ::testing::Test {
protected:
    void SetUp() override { setenv("VQX_MACHINE_SOCKET", "/nonexistent/vqx-machine.sock", 1); }
};

// A made-up name that no call in these tests has returned, used in place of every kind of object
// below.
constexpr io_object_t kBogus = 0x4321;

} // namespace

TEST_F(NoMachine, CallsOnUnknownNamesAnswerBadArgument)
{
    // connect starts at 99 so the next check shows that the refused open writes 0 into it instead
    // of leaving the old value.
    io_connect_t connect = 99;
    EXPECT_EQ(IOServiceOpen(kBogus, mach_task_self(), 23, &connect), kIOReturnBadArgument);
    EXPECT_EQ(connect, 0u);
    EXPECT_EQ(IOServiceClose(kBogus), kIOReturnBadArgument);
    EXPECT_EQ(IOObjectRelease(kBogus), kIOReturnBadArgument);
    EXPECT_EQ(IOObjectRetain(kBogus), kIOReturnBadArgument);
    // The task port is a real Mach name but not one the library handed out, so release refuses it
    // like any other unknown name.
    EXPECT_EQ(IOObjectRelease(mach_task_self()), kIOReturnBadArgument);
    uint64_t in[2] = { 0, 0 }, out = 0;
    uint32_t outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(kBogus, 14, in, 2, &out, &outCount), kIOReturnBadArgument);
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    EXPECT_EQ(IOConnectMapMemory64(kBogus, 400, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectUnmapMemory64(kBogus, 400, mach_task_self(), 0x1000), kIOReturnBadArgument);
    CFMutableDictionaryRef properties = nullptr;
    EXPECT_EQ(IORegistryEntryCreateCFProperties(kBogus, &properties, kCFAllocatorDefault, 0), kIOReturnBadArgument);
    EXPECT_EQ(properties, nullptr);
    // This getter has no status to return, so a refusal shows only as a null reference.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(kBogus, CFSTR("device UID"), kCFAllocatorDefault, 0), nullptr);
    io_name_t name;
    EXPECT_EQ(IORegistryEntryGetName(kBogus, name), kIOReturnBadArgument);
    EXPECT_EQ(IOObjectGetClass(kBogus, name), kIOReturnBadArgument);
    EXPECT_FALSE(IOObjectConformsTo(kBogus, "IOService"));
    EXPECT_EQ(IOIteratorNext(kBogus), 0u);
    EXPECT_FALSE(IOIteratorIsValid(kBogus));
    // Name 0 is refused as a bad argument, just like an unknown name.
    EXPECT_EQ(IOServiceClose(0), kIOReturnBadArgument);
}

TEST_F(NoMachine, LookupsAnswerNotRespondingAndNotificationsNeedAPort)
{
    // iterator starts at 7 so the check below shows that the failed lookup clears it.
    io_iterator_t iterator = 7;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("VQX_Driver"), &iterator),
              kIOReturnNotResponding);
    EXPECT_EQ(iterator, 0u);
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("VQX_Driver")), 0u);
    // A null notification port is refused as a bad argument, not answered as not responding like
    // the lookups above.
    EXPECT_EQ(IOServiceAddMatchingNotification(nullptr, kIOFirstMatchNotification, IOServiceNameMatching("VQX_Driver"),
                                               nullptr, nullptr, &iterator),
              kIOReturnBadArgument);
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(IONotificationPortGetRunLoopSource(port), nullptr);
    // An unknown notification type is refused as unsupported, while the known terminated type
    // below fails only because no machine answers.
    EXPECT_EQ(IOServiceAddMatchingNotification(port, "IOServiceSometimes", IOServiceNameMatching("VQX_Driver"), nullptr,
                                               nullptr, &iterator),
              kIOReturnUnsupported);
    EXPECT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceNameMatching("VQX_Driver"),
                                               nullptr, nullptr, &iterator),
              kIOReturnNotResponding);
    IONotificationPortDestroy(port);
}
