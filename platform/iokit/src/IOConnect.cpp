// User-client connections: open, close, method calls and shared memory.
//
// A mapping is an mmap of the memory file the machine passes with its reply:
// the driver's own buffer, shared, never a copy. A mapping stays readable
// until it is unmapped or its connection is closed, also after the service
// has gone.
#include "Handles.h"
#include "IOKitState.h"
#include "MachineLink.h"

#include "Wire.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using namespace iokit;
using machine::proto::MsgType;

namespace {

// Asks the machine on the connection's link to drop mapping `mapId`. The reply's status is not
// looked at, so the local unmapping always goes ahead whatever the machine answers.
void sendUnmap(const ConnectionState& connection, uint64_t mapId)
{
    machine::wire::Writer w;
    w.u64(connection.connectionId);
    w.u64(mapId);
    MachineLink::shared().callOn(connection.service.link, kIOReturnSuccess, MsgType::UnmapMemory, w.data());
}

} // namespace

namespace iokit {

// The list is swapped out under the lock, so munmap and each round trip to the machine run without
// `connection.mutex` held. A concurrent IOConnectUnmapMemory64 then finds nothing, so no mapping
// is unmapped twice. Each mapping is unmapped locally before the machine is told.
void unmapAll(ConnectionState& connection)
{
    std::vector<Mapping> mappings;
    {
        std::lock_guard<std::mutex> lock(connection.mutex);
        mappings.swap(connection.mappings);
    }
    for (auto& m : mappings) {
        ::munmap(m.base, m.baseLength);
        sendUnmap(connection, m.mapId);
    }
}

} // namespace iokit

extern "C" {

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect)
{
    // Cleared before any other check, so the caller sees IO_OBJECT_NULL on every failure once
    // `connect` itself is valid.
    if (!connect)
        return kIOReturnBadArgument;
    *connect = IO_OBJECT_NULL;
    ServiceRef serviceRef;
    // Only the calling task may own the connection, and the name must be a service's, not a
    // connection's or an iterator's.
    if (owningTask != kTaskSelfName || !Handles::shared().service(service, &serviceRef))
        return kIOReturnBadArgument;
    machine::wire::Writer w;
    w.u64(serviceRef.id);
    w.u32(type);
    // The request goes to the link that reported the service, since a service id means nothing to
    // another machine.
    Reply reply =
        MachineLink::shared().callOn(serviceRef.link, kIOReturnNoDevice, MsgType::OpenConnection, w.data());
    if (reply.status != kIOReturnSuccess)
        return reply.status;
    machine::wire::Reader r(reply.payload);
    auto state = std::make_shared<ConnectionState>();
    state->connectionId = r.u64();
    // The ServiceRef is kept so that every later call on this connection goes to the same link.
    state->service = serviceRef;
    // The id is read before the check; a truncated reply discards the state without handing out a
    // name.
    if (!r.ok())
        return kIOReturnIPCError;
    *connect = Handles::shared().addConnection(state);
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    auto state = Handles::shared().connection(connect);
    if (!state)
        return kIOReturnBadArgument;
    // The name is dropped first, whatever its references, so no other call can reach the
    // connection while its mappings are torn down. `state` keeps the ConnectionState alive until
    // this call returns.
    Handles::shared().forget(connect);
    unmapAll(*state);
    machine::wire::Writer w;
    w.u64(state->connectionId);
    // Closing what a gone machine served leaves nothing to close.
    return MachineLink::shared()
        .callOn(state->service.link, kIOReturnSuccess, MsgType::CloseConnection, w.data())
        .status;
}

// Hands out a reference that the caller owns. Because Handles keys services by link and id, this
// returns the same name the service already has if it is held.
kern_return_t IOConnectGetService(io_connect_t connect, io_service_t* service)
{
    auto state = Handles::shared().connection(connect);
    if (!state || !service)
        return kIOReturnBadArgument;
    *service = Handles::shared().retainService(state->service);
    return kIOReturnSuccess;
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt)
{
    auto state = Handles::shared().connection(connection);
    if (!state)
        return kIOReturnBadArgument;
    // Room is zero unless both the buffer and its count are given. Example: `output` set and
    // `*outputCnt` 4 gives scalarRoom 4, while a null `output` gives 0. The machine is told these
    // rooms with the request.
    uint32_t scalarRoom = output && outputCnt ? *outputCnt : 0;
    size_t structRoom = outputStruct && outputStructCnt ? *outputStructCnt : 0;
    // The counts a message can carry; the machine checks the rest.
    if (inputCnt > machine::proto::kMaxScalars || (inputCnt && !input) || (inputStructCnt && !inputStruct))
        return kIOReturnBadArgument;
    if (inputStructCnt > machine::proto::kMaxStructureBytes)
        return kIOReturnMessageTooLarge;

    // Request layout: connection id, selector, scalar count, the scalars, the structure bytes,
    // then the two rooms. The lambda is handed to callOn instead of ready-made bytes.
    auto writeRequest = [&](machine::wire::Writer& w) {
        w.u64(state->connectionId);
        w.u32(selector);
        w.u32(inputCnt);
        for (uint32_t i = 0; i < inputCnt; ++i)
            w.u64(input[i]);
        w.bytes(inputStruct, inputStructCnt);
        w.u32(scalarRoom);
        w.u64(structRoom);
    };
    Reply reply =
        MachineLink::shared().callOn(state->service.link, kIOReturnNotAttached, MsgType::CallMethod, writeRequest);

    // The results, read where they lie in the reply.
    machine::wire::Reader r(reply.payload);
    uint64_t values[machine::proto::kMaxScalars];
    // An empty payload, as an error reply may carry, means no results: zero scalars and an empty
    // structure, with `reply.status` still returned. `values` holds kMaxScalars entries, the bound
    // passed to count.
    uint32_t scalars = reply.payload.empty() ? 0 : r.count(8, machine::proto::kMaxScalars);
    for (uint32_t i = 0; i < scalars && r.ok(); ++i)
        values[i] = r.u64();
    std::span<const uint8_t> bytes;
    // The span points into `reply.payload` and is not a copy; `reply` lives until this function
    // returns.
    if (!reply.payload.empty())
        bytes = r.bytesInPlace(machine::proto::kMaxStructureBytes);
    // A malformed reply turns a success into an IPC error but leaves a failure status as the
    // machine gave it.
    if (!r.ok())
        return reply.status == kIOReturnSuccess ? kIOReturnIPCError : reply.status;

    // At most the caller's room is copied and the count is set to what was copied. Example: room 2
    // and 3 values returned gives 2 values and `*outputCnt` 2. A count without a buffer is set to
    // 0.
    if (outputCnt && output) {
        uint32_t n = std::min(scalarRoom, scalars);
        std::copy(values, values + n, output);
        *outputCnt = n;
    } else if (outputCnt) {
        *outputCnt = 0;
    }
    if (outputStructCnt && outputStruct) {
        size_t n = std::min(structRoom, bytes.size());
        if (n)
            std::memcpy(outputStruct, bytes.data(), n);
        *outputStructCnt = n;
    } else if (outputStructCnt) {
        *outputStructCnt = 0;
    }
    // The machine's status comes back even when outputs were filled, so a failing method can still
    // pass results.
    return reply.status;
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt)
{
    // Scalars only; the null structure pointers give zero structure room.
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt)
{
    // Structure only; with no scalar buffer the scalar room is zero.
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                               outputStruct, outputStructCnt);
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options)
{
    auto state = Handles::shared().connection(connect);
    if (!state || intoTask != kTaskSelfName || !atAddress)
        return kIOReturnBadArgument;
    machine::wire::Writer w;
    w.u64(state->connectionId);
    w.u64(memoryType);
    w.u32(options);
    Reply reply =
        MachineLink::shared().callOn(state->service.link, kIOReturnNotAttached, MsgType::MapMemory, w.data());
    if (reply.status != kIOReturnSuccess)
        return reply.status;
    machine::wire::Reader r(reply.payload);
    // The reply gives the machine's mapping id, where the buffer starts in the memory file, and
    // its length. The file descriptor comes with the reply.
    uint64_t mapId = r.u64();
    uint64_t offset = r.u64();
    uint64_t length = r.u64();
    // From here this function owns the descriptor, and every path closes it.
    int fd = reply.takeFd();
    auto unmapRemote = [&] { sendUnmap(*state, mapId); };
    // If the reply's fields were read, the machine already holds a mapping, so it is told to drop
    // it. With a malformed reply `mapId` is unknown, so nothing is sent.
    if (!r.ok() || fd < 0 || length == 0) {
        if (fd >= 0)
            ::close(fd);
        if (r.ok())
            unmapRemote();
        return kIOReturnIPCError;
    }
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned file offset, so the offset is rounded down and the slack is mapped
    // too. Example: page 4096, offset 0x1234, length 0x100 gives start 0x1000, slack 0x234,
    // baseLength 0x334, and an address of base + 0x234.
    uint64_t start = offset & ~(page - 1);
    size_t baseLength = static_cast<size_t>(length + (offset - start));
    int prot = (options & kIOMapReadOnly) ? PROT_READ : PROT_READ | PROT_WRITE;
    void* hint = nullptr;
    int flags = MAP_SHARED;
    // A given address without kIOMapAnywhere asks for that exact place, shifted back by the slack.
    // MAP_FIXED_NOREPLACE makes mmap fail rather than replace anything already mapped there.
    if (!(options & kIOMapAnywhere) && *atAddress) {
        hint = reinterpret_cast<void*>(*atAddress - (offset - start));
        flags |= MAP_FIXED_NOREPLACE;
    }
    void* base = ::mmap(hint, baseLength, prot, flags, fd, static_cast<off_t>(start));
    ::close(fd);
    if (base == MAP_FAILED) {
        unmapRemote();
        return kIOReturnVMError;
    }
    Mapping m;
    m.memoryType = memoryType;
    m.mapId = mapId;
    m.base = base;
    m.baseLength = baseLength;
    m.address = reinterpret_cast<mach_vm_address_t>(base) + (offset - start);
    m.size = length;
    {
        // Recorded under the connection's lock, where unmapAll and IOConnectUnmapMemory64 look for
        // it.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->mappings.push_back(m);
    }
    *atAddress = m.address;
    if (ofSize)
        *ofSize = m.size;
    return kIOReturnSuccess;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t connect, uint32_t memoryType, task_port_t fromTask,
                                     mach_vm_address_t atAddress)
{
    auto state = Handles::shared().connection(connect);
    if (!state || fromTask != kTaskSelfName)
        return kIOReturnBadArgument;
    Mapping m;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // A mapping is found by its type and the address handed to the caller, not by `base`.
        auto it = std::find_if(state->mappings.begin(), state->mappings.end(), [&](const Mapping& x) {
            return x.memoryType == memoryType && x.address == atAddress;
        });
        if (it == state->mappings.end())
            return kIOReturnBadArgument;
        m = *it;
        // Erased under the lock, so of two unmaps of the same address only one reaches munmap; the
        // other gets kIOReturnBadArgument.
        state->mappings.erase(it);
    }
    ::munmap(m.base, m.baseLength);
    sendUnmap(*state, m.mapId);
    return kIOReturnSuccess;
}

} // extern "C"
