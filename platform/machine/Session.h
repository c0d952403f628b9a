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
#include "FunctionRef.h"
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
    bool sendEvent(proto::MsgType type, std::span<const uint8_t> payload) override;

private:
    void run();
    void readEntitlements();
    void handle(const proto::MessageView& message);
    // Answers a request with its status and results, encoded once into the
    // session thread's reply buffer: results already encoded, or written
    // there by `writeResults`.
    bool reply(uint32_t requestId, kern_return_t status, std::span<const uint8_t> results = {}, int fd = -1);
    using ResultWriter = vqx::FunctionRef<void(wire::Writer&)>;
    bool reply(uint32_t requestId, kern_return_t status, ResultWriter writeResults, int fd = -1);
    bool send(std::span<const uint8_t> packet, int fd);

    // Request handlers: each reads its payload and answers the request.
    void getMatchingServices(const proto::MessageView& m);
    void getServiceInfo(const proto::MessageView& m);
    void getProperties(const proto::MessageView& m);
    void openConnection(const proto::MessageView& m);
    void closeConnection(const proto::MessageView& m);
    void callMethod(const proto::MessageView& m);
    void mapMemory(const proto::MessageView& m);
    void unmapMemory(const proto::MessageView& m);
    void addNotification(const proto::MessageView& m);
    void removeNotification(const proto::MessageView& m);
    void submitExtensionRequest(const proto::MessageView& m);
    void answerReplacement(const proto::MessageView& m);
    void control(const proto::MessageView& m);
    // True when a request on `connection` failed because its service went
    // away while the request was under way.
    bool removedMeanwhile(kern_return_t status, uint64_t connection) const;

    const int mSocket;
    const uint64_t mId;
    SessionServices mServices;
    const pid_t mPeer;
    codesign::Entitlements mEntitlements; // set by the session's thread before it serves
    std::mutex mSendMutex;
    std::vector<uint8_t> mReplyPacket; // the session thread's
    std::thread mThread;
    std::atomic<bool> mFinished { false };
};

} // namespace machine
