// A socket served by a process of another user is no machine to the client
// library: that process is sent no request, the library says once why, and
// the process's own machine is used as soon as one serves the socket. The
// other user's process is real: a child of the test (run as root) takes the
// ids of nobody. Each scenario runs in a process of its own (the process's
// link follows one socket), against fake machines.
#include "ClientScenario.h"
#include "FakeMachine.h"
#include "OtherUser.h"
#include "StandardErrorCapture.h"

#include "../status_app/OwnProcessScenario.h"

#include <IOKit/IOKitLib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using iokittest::FakeMachine;
using iokittest::PrivateSocket;
using iokittest::runUntil;
using iokittest::StandardErrorCapture;
using iokittest::theUnit;
using ::testing::HasSubstr;

// A fake machine run as the other user on `path` (in a folder that user may
// write): its exit status is 0 when it was sent no request.
int impostor(const std::string& path, const otheruser::Process::Control& control)
{
    FakeMachine fake(path, { 7 });
    if (!fake.listening())
        return 2;
    control.ready();
    control.waitForEnd();
    fake.end();
    return fake.requestsSeen() == 0 ? 0 : 1;
}

// A socket of the scenario's own, in a folder the other user may write; the
// impostor that user runs on it, forked first (before the library starts
// threads); and this process's standard error from then on.
struct Scene {
    Scene()
    {
        folderGiven = ::chown(socket.folder.c_str(), otheruser::kUid, otheruser::kGid) == 0;
    }
    std::string refusal() const { return socket.path + " is served by a process of " + otheruser::described(); }

    PrivateSocket socket;
    bool folderGiven = false;
    otheruser::Process other { [this](const auto& control) { return impostor(socket.path, control); } };
    StandardErrorCapture log;
};

void countArrivals(void* refcon, io_iterator_t iterator)
{
    while (io_object_t service = IOIteratorNext(iterator)) {
        ++*static_cast<int*>(refcon);
        IOObjectRelease(service);
    }
}

} // namespace

TEST(ForeignMachine, IsNoMachineAndOursIsUsedOnceItServesTheSocket)
{
    if (!otheruser::available())
        GTEST_SKIP() << "a process of another user needs root";
    owntest::runInOwnProcess([] {
        Scene scene;
        ASSERT_TRUE(scene.folderGiven);
        ASSERT_TRUE(scene.other.start());

        // Every lookup tries the socket again; it is told once.
        for (int i = 0; i < 3; ++i) {
            io_iterator_t iterator = 0;
            EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("VQX_Driver"), &iterator),
                      kIOReturnNotResponding);
            EXPECT_EQ(iterator, 0u);
        }
        EXPECT_EQ(scene.other.end(), 0) << "the other user's process was sent requests";
        const auto lines = scene.log.lines();
        ASSERT_EQ(lines.size(), 1u) << scene.log.text();
        EXPECT_THAT(lines[0], HasSubstr(scene.refusal()));

        FakeMachine ours(scene.socket.path, { 7 });
        const io_service_t unit = theUnit();
        EXPECT_NE(unit, 0u) << "our machine on the same socket is not used";
        IOObjectRelease(unit);
    });
}

// After our machine has gone, the other user's process takes the socket:
// the library waiting for the next machine refuses it, and finds ours when
// it comes back.
TEST(ForeignMachine, IsPassedOverWhileWaitingForTheNextMachine)
{
    if (!otheruser::available())
        GTEST_SKIP() << "a process of another user needs root";
    owntest::runInOwnProcess([] {
        Scene scene;
        ASSERT_TRUE(scene.folderGiven);
        auto ours = std::make_unique<FakeMachine>(scene.socket.path, std::vector<uint64_t> { 7 });

        IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
        int arrivals = 0;
        io_iterator_t iterator = 0;
        ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceNameMatching("VQX_Driver"),
                                                   countArrivals, &arrivals, &iterator),
                  kIOReturnSuccess);
        countArrivals(&arrivals, iterator);
        ASSERT_EQ(arrivals, 1);

        ours.reset();
        ASSERT_TRUE(scene.other.start());
        EXPECT_TRUE(runUntil([&] { return scene.log.text().find(scene.refusal()) != std::string::npos; }))
            << "no line says why the socket is refused: " << scene.log.text();
        EXPECT_EQ(scene.other.end(), 0) << "the other user's process was sent requests";

        ours = std::make_unique<FakeMachine>(scene.socket.path, std::vector<uint64_t> { 7 });
        EXPECT_TRUE(runUntil([&] { return arrivals == 2; })) << "our machine's unit does not arrive";
        EXPECT_EQ(scene.log.lines().size(), 1u) << scene.log.text();

        IOObjectRelease(iterator);
        IONotificationPortDestroy(port);
    });
}
