// A serial dispatch queue with its own thread.
#pragma once

#include <cstdint>
#include <memory>

#include <DriverKit/OSObject.h>

// Work for a queue: a block (built with -fblocks).
typedef void (^IODispatchBlock)(void);
typedef const char* IODispatchQueueName;

namespace driverkit::detail {
struct QueueState;
struct QueueAccess;
}

class IODispatchQueue : public OSObject {
public:
    static kern_return_t Create(IODispatchQueueName name, uint64_t options, uint64_t priority,
                                IODispatchQueue** queue);

    // Runs `block` on the queue and waits for it. Issued from a block of the
    // queue, or onto an idle queue with nothing queued, it runs the block on
    // the calling thread, which then counts as on the queue.
    void DispatchSync(IODispatchBlock block);
    // Queues a copy of `block` (Block_copy) and returns; the copy is released
    // once it has run.
    void DispatchAsync(IODispatchBlock block);
    // True when the caller runs a block of this queue (on its thread or inline).
    bool OnQueue();

    // Stand-in only: the name given at creation.
    const char* GetName() const;

protected:
    void free() override;

private:
    friend struct driverkit::detail::QueueAccess;
    std::shared_ptr<driverkit::detail::QueueState> mState;
};
