// One client process: its socket, the thread that serves its requests one
// after the other, what its signature entitles it to (read on that thread
// from the program the process runs, before its first request, never from
// what it sends), and everything it opened. When the process exits or dies
// the socket closes and the session ends, closing the process's user
// clients (each client's stop releases its streaming reference and its
// channels), unmapping its memory and dropping its notifications, as the
// kernel does for a task that ends.
#pragma once

#include "Entitlements.h"
#include "EventSink.h"
#include "Messages.h"

#include <DriverKit/IOReturn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace machine {

class ControlCommands;
class ExtensionManager;
class Registry;

struct SessionServices {
    Registry& registry;
    ExtensionManager& extensions;
    ControlCommands& control;
};

class Session : public EventSink, public std::enable_shared_from_this<Session> {
public:
    // `peer`: the process at the other end, from the socket's credentials.
    Session(int socket, uint64_t id, SessionServices services, pid_t peer);
    ~Session() override;

    void start();
    // Ends the session from outside: its thread sees the socket close.
    void shutdown();
    void join();
    bool finished() const { return mFinished.load(); }

    uint64_t sessionId() const override { return mId; }
    bool sendEvent(proto::MsgType type, const std::vector<uint8_t>& payload) override;

private:
    void run();
    void readEntitlements();
    void handle(const proto::Message& message);
    bool reply(uint32_t requestId, kern_return_t status, const std::vector<uint8_t>& results = {}, int fd = -1);
    bool send(const std::vector<uint8_t>& packet, int fd);

    // Request handlers: each reads its payload and answers the request.
    void getMatchingServices(const proto::Message& m);
    void getServiceInfo(const proto::Message& m);
    void getProperties(const proto::Message& m);
    void openConnection(const proto::Message& m);
    void closeConnection(const proto::Message& m);
    void callMethod(const proto::Message& m);
    void mapMemory(const proto::Message& m);
    void unmapMemory(const proto::Message& m);
    void addNotification(const proto::Message& m);
    void removeNotification(const proto::Message& m);
    void submitExtensionRequest(const proto::Message& m);
    void answerReplacement(const proto::Message& m);
    void control(const proto::Message& m);
    // True when a request on `connection` failed because its service went
    // away while the request was under way.
    bool removedMeanwhile(kern_return_t status, uint64_t connection) const;

    const int mSocket;
    const uint64_t mId;
    SessionServices mServices;
    const pid_t mPeer;
    codesign::Entitlements mEntitlements; // set by the session's thread before it serves
    std::mutex mSendMutex;
    std::thread mThread;
    std::atomic<bool> mFinished { false };
};

} // namespace machine
