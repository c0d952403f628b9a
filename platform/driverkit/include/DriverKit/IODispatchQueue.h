// A serial dispatch queue with its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <DriverKit/OSObject.h>

typedef std::function<void()> IODispatchQueueBlock;
typedef const char* IODispatchQueueName;

namespace driverkit::detail {
struct QueueState;
}

class IODispatchQueue : public OSObject {
public:
    static kern_return_t Create(IODispatchQueueName name, uint64_t options, uint64_t priority,
                                IODispatchQueue** queue);

    // Runs `block` on the queue and waits for it. Issued from the queue's own
    // thread, it runs the block at once, inline.
    kern_return_t DispatchSync(IODispatchQueueBlock block);
    // Queues `block` and returns.
    kern_return_t DispatchAsync(IODispatchQueueBlock block);
    // True when the caller runs on this queue's thread.
    bool OnQueue();

    // Stand-in only: the name given at creation.
    const char* GetName() const;

protected:
    void free() override;

private:
    std::shared_ptr<driverkit::detail::QueueState> mState;
};
