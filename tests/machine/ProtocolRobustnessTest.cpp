// Whatever a process sends on the machine's socket, it gets an answer and
// the machine goes on serving it and every other client: malformed and
// truncated packets, unknown handles, wrong argument counts and oversized
// structures are refused with an error status and change nothing.
#include "MachineHarness.h"

#include "Codec.h"
#include "Transport.h"
#include "Wire.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

using namespace machinetest;
using machine::proto::MsgType;

namespace {

// Error words that the bad-packet cases read from a reply's first u32, and that the other tests
// compare with reply->status.
constexpr uint32_t kBadArgument = 0xE00002C2;
constexpr uint32_t kUnsupported = 0xE00002C7;
constexpr uint32_t kTooLarge = 0xE00002E1;

// Frames `payload` as a whole message with its header, for cases that put raw bytes on the socket
// instead of going through raw.call.
std::vector<uint8_t> packet(MsgType type, const std::vector<uint8_t>& payload, uint32_t id = 7)
{
    return machine::proto::encodeMessage(type, id, payload);
}

// A method call on `connection` with the given counts and sizes.
std::vector<uint8_t> call(uint64_t connection, uint32_t scalars, size_t structure, uint32_t scalarRoom, uint64_t structureRoom)
{
    machine::wire::Writer w;
    w.u64(connection);
    w.u32(14); // method_TestRead
    // The count comes before the scalars, so it sits at payload byte 12, after the 8-byte
    // connection and the 4-byte method number; ScalarCountBeyondPayload patches that byte.
    w.u32(scalars);
    for (uint32_t i = 0; i < scalars; ++i)
        w.u64(0);
    // Only the size of this filler input matters to the cases: OversizedStructureInput sends 64
    // KiB plus one byte.
    std::vector<uint8_t> bytes(structure, 0xAB);
    w.bytes(bytes);
    // Room for outputs: scalarRoom counts scalar outputs and structureRoom gives the bytes of
    // structure output the caller can take, as SeventeenScalarOutputs and OversizedStructureOutput
    // vary them.
    w.u32(scalarRoom);
    w.u64(structureRoom);
    return w.take();
}

// One socket connection that speaks the protocol directly. Its helpers return 0 instead of
// failing, so the tests assert on the ids they get.
struct Session {
    explicit Session(TestMachine& machine) : raw(machine.socketPath()) {}

    uint64_t firstService()
    {
        machine::wire::Writer w;
        // Asks for services matching VQX_Driver and takes the first id returned, or 0 when the
        // list is empty.
        machine::proto::encodeMatching(w, { "VQX_Driver", "" });
        auto reply = raw.call(MsgType::GetMatchingServices, w.data());
        machine::wire::Reader r(reply->results);
        auto ids = machine::proto::decodeIds(r);
        return ids.empty() ? 0 : ids[0];
    }

    uint64_t open(uint64_t service)
    {
        machine::wire::Writer w;
        w.u64(service);
        w.u32(23);
        auto reply = raw.call(MsgType::OpenConnection, w.data());
        // A missing or refused reply yields 0, which the callers check with ASSERT_NE as "no
        // connection".
        if (!reply || reply->status != 0)
            return 0;
        machine::wire::Reader r(reply->results);
        return r.u64();
    }

    // The firmware word through a well-formed call: proof that the session still works.
    bool answersWell(uint64_t connection)
    {
        // Two scalar inputs, no structure, and room for one scalar output; the reply must carry
        // exactly one scalar, equal to the expected firmware word.
        auto reply = raw.call(MsgType::CallMethod, call(connection, 2, 0, 1, 0));
        if (!reply || reply->status != 0)
            return false;
        machine::wire::Reader r(reply->results);
        return r.u32() == 1 && r.u64() == 0x01000013;
    }

    RawConnection raw;
};

// One malformed request. `make` builds its raw bytes from the live service and connection ids of
// the session, and `status` is the word the reply's payload must start with.
struct BadPacketCase {
    const char* name;
    std::function<std::vector<uint8_t>(uint64_t service, uint64_t connection)> make;
    uint32_t status;
};

// Lets gtest name each instance by its case instead of printing the struct's bytes.
void PrintTo(const BadPacketCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class BadPacket : public ::testing::TestWithParam<BadPacketCase> { };

TEST_P(BadPacket, IsAnsweredWithAnErrorAndTheMachineServesOn)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    Session session(machine);
    uint64_t service = session.firstService();
    uint64_t connection = session.open(service);
    ASSERT_NE(connection, 0u);

    // Sent as a raw packet and read back separately, so bytes that do not form a valid message
    // still reach the socket.
    ASSERT_TRUE(session.raw.sendPacket(GetParam().make(service, connection)));
    auto reply = session.raw.receiveReply();
    ASSERT_TRUE(reply);
    machine::wire::Reader r(reply->payload);
    EXPECT_EQ(r.u32(), GetParam().status);

    // The same connection must still answer a good call, and a fresh session must be served too.
    // This shows that the bad packet broke neither the sender's connection nor the machine for
    // others.
    EXPECT_TRUE(session.answersWell(connection));
    Session other(machine);
    EXPECT_TRUE(other.answersWell(other.open(other.firstService())));
}

namespace {

// A valid empty GetMatchingServices message with one byte overwritten, so that each header case
// breaks a single field. Byte 0 is for the magic, 4 for the version and 12 for the length, as the
// cases' names give them.
std::vector<uint8_t> withHeaderByte(size_t index, uint8_t value)
{
    auto p = packet(MsgType::GetMatchingServices, {});
    p[index] = value;
    return p;
}

// One u64 followed by `extraBytes` zeros; TrailingBytes uses the extras to make the payload longer
// than its request reads.
std::vector<uint8_t> u64Payload(MsgType type, uint64_t value, size_t extraBytes = 0)
{
    machine::wire::Writer w;
    w.u64(value);
    for (size_t i = 0; i < extraBytes; ++i)
        w.u8(0);
    return packet(type, w.take());
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Packets, BadPacket,
    ::testing::Values(
        BadPacketCase { "ShorterThanAHeader", [](uint64_t, uint64_t) { return std::vector<uint8_t>(10, 0x56); }, kBadArgument },
        BadPacketCase { "WrongMagic", [](uint64_t, uint64_t) { return withHeaderByte(0, 0); }, kBadArgument },
        BadPacketCase { "WrongVersion", [](uint64_t, uint64_t) { return withHeaderByte(4, 9); }, kBadArgument },
        BadPacketCase { "LengthFieldAnnouncesMore", [](uint64_t, uint64_t) { return withHeaderByte(12, 40); }, kBadArgument },
        // Of a type no request has, whose payload nothing reads: only the
        // header's check can refuse it, whichever length a slip would take.
        BadPacketCase { "LengthFieldAnnouncesLess",
                        [](uint64_t, uint64_t) {
                            auto p = packet(static_cast<MsgType>(77), { 1, 2, 3, 4 });
                            // The header now announces three bytes while four follow, so the
                            // header and the packet size disagree.
                            p[12] = 3;
                            return p;
                        },
                        kBadArgument },
        BadPacketCase { "LongerThanAnyMessage",
                        [](uint64_t, uint64_t) { return packet(MsgType::Control, std::vector<uint8_t>(200 * 1024, 1)); },
                        kBadArgument },
        BadPacketCase { "UnknownType", [](uint64_t, uint64_t) { return packet(static_cast<MsgType>(77), {}); }, kUnsupported },
        BadPacketCase { "TruncatedPayload",
                        [](uint64_t, uint64_t) { return packet(MsgType::GetProperties, { 1, 2, 3 }); }, kBadArgument },
        BadPacketCase { "TrailingBytes",
                        [](uint64_t service, uint64_t) { return u64Payload(MsgType::GetProperties, service, 3); },
                        kBadArgument },
        BadPacketCase { "UnknownService",
                        [](uint64_t, uint64_t) { return u64Payload(MsgType::GetProperties, 0xDEAD); }, kBadArgument },
        BadPacketCase { "UnknownConnection",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c + 100, 2, 0, 1, 0)); },
                        kBadArgument },
        BadPacketCase { "ServiceIdAsConnection",
                        [](uint64_t s, uint64_t) { return u64Payload(MsgType::CloseConnection, s); }, kBadArgument },
        BadPacketCase { "SeventeenScalars",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c, 17, 0, 1, 0)); }, kBadArgument },
        BadPacketCase { "SixtyFourScalars",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c, 64, 0, 1, 0)); }, kBadArgument },
        BadPacketCase { "ScalarCountBeyondPayload",
                        [](uint64_t, uint64_t c) {
                            // Built well-formed first and then patched, so the count claims far
                            // more scalars than the two that the payload holds.
                            auto p = call(c, 2, 0, 1, 0);
                            p[12] = 0xFF; // the scalar count
                            return packet(MsgType::CallMethod, p);
                        },
                        kBadArgument },
        BadPacketCase { "SeventeenScalarOutputs",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c, 2, 0, 17, 0)); }, kBadArgument },
        BadPacketCase { "OversizedStructureInput",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c, 0, 64 * 1024 + 1, 0, 0)); },
                        kTooLarge },
        BadPacketCase { "OversizedStructureOutput",
                        [](uint64_t, uint64_t c) { return packet(MsgType::CallMethod, call(c, 0, 0, 0, 1u << 20)); },
                        kTooLarge },
        BadPacketCase { "UnmapOfUnknownMapping",
                        [](uint64_t, uint64_t c) {
                            machine::wire::Writer w;
                            w.u64(c);
                            // A mapping id that this connection was never given.
                            w.u64(99);
                            return packet(MsgType::UnmapMemory, w.take());
                        },
                        kBadArgument },
        BadPacketCase { "AnswerWithoutAQuestion",
                        [](uint64_t, uint64_t) {
                            machine::wire::Writer w;
                            w.u64(5);
                            w.u8(1);
                            return packet(MsgType::SysextReplaceAnswer, w.take());
                        },
                        kBadArgument },
        BadPacketCase { "UnknownNotificationType",
                        [](uint64_t, uint64_t) {
                            machine::wire::Writer w;
                            w.u64(1);
                            // An unknown notification type with an otherwise well-formed matching.
                            // The reply is expected to be the unsupported status, not bad
                            // argument.
                            w.string("IOServiceSometimes");
                            machine::proto::encodeMatching(w, { "VQX_Driver", "" });
                            return packet(MsgType::AddNotification, w.take());
                        },
                        kUnsupported },
        BadPacketCase { "UnknownControlCommand",
                        [](uint64_t, uint64_t) {
                            machine::wire::Writer w;
                            // A well-formed control request (command, argument count, argument)
                            // whose command name the machine does not know.
                            w.string("explode");
                            w.u32(1);
                            w.string("0");
                            return packet(MsgType::Control, w.take());
                        },
                        kBadArgument }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sessions, ConnectionsOfOneProcessAreNotReachableFromAnother)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    Session owner(machine), stranger(machine);
    uint64_t connection = owner.open(owner.firstService());
    ASSERT_NE(connection, 0u);

    // The stranger reuses the owner's connection id and must be refused exactly as an unknown id
    // is.
    auto reply = stranger.raw.call(MsgType::CallMethod, call(connection, 2, 0, 1, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, kBadArgument);
    machine::wire::Writer w;
    w.u64(connection);
    w.u64(400);
    w.u32(1);
    // Mapping memory on a connection of another session is refused the same way, and the owner's
    // connection keeps working afterwards.
    reply = stranger.raw.call(MsgType::MapMemory, w.data());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, kBadArgument);
    EXPECT_TRUE(owner.answersWell(connection));
}

namespace {

// The machine's process id, from the credentials of a connection to it.
pid_t machinePid(const std::string& socketPath)
{
    // The listening side's pid comes from the peer credentials of a new connection; it is -1 when
    // connecting or the query fails.
    int s = machine::transport::connectTo(socketPath);
    if (s < 0)
        return -1;
    ucred peer {};
    socklen_t length = sizeof(peer);
    bool known = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    ::close(s);
    return known ? peer.pid : -1;
}

size_t entriesIn(const std::string& folder)
{
    size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        // Skips names starting with a dot, which drops "." and ".."; a folder that cannot be
        // opened counts as 0.
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

} // namespace

TEST(Sessions, ClientsThatMapAndGoAwayLeaveNoDescriptorsOrThreadsBehind)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    pid_t pid = machinePid(machine.socketPath());
    ASSERT_GT(pid, 0);
    // These /proc folders list the machine's open descriptors and its threads, one entry each.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    {
        // A first session opens and goes away before the baseline is taken, so whatever the first
        // connection leaves in place is counted in the baseline.
        Session warmUp(machine);
        ASSERT_NE(warmUp.open(warmUp.firstService()), 0u);
    }
    // The counts are taken only once the machine reports no connections, so the warm-up session's
    // teardown is over.
    ASSERT_TRUE(waitUntil([&] { return machine.control("list").text.find("connections: 0") != std::string::npos; }));
    const size_t fdsBefore = entriesIn(fds), tasksBefore = entriesIn(tasks);

    // Twenty sessions, each mapping memory. The odd rounds unmap and close explicitly, while the
    // even rounds drop the socket with the mapping and connection still open.
    for (int round = 0; round < 20; ++round) {
        Session session(machine);
        uint64_t connection = session.open(session.firstService());
        ASSERT_NE(connection, 0u);
        machine::wire::Writer w;
        w.u64(connection);
        w.u64(500); // the client record
        w.u32(0);
        auto reply = session.raw.call(MsgType::MapMemory, w.data());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 0u);
        if (round % 2) { // half of them unmap and close, the others just go away
            machine::wire::Reader r(reply->results);
            machine::wire::Writer unmap;
            unmap.u64(connection);
            // The MapMemory reply starts with the mapping id, which UnmapMemory takes back.
            unmap.u64(r.u64());
            ASSERT_EQ(session.raw.call(MsgType::UnmapMemory, unmap.data())->status, 0u);
            machine::wire::Writer close;
            close.u64(connection);
            ASSERT_EQ(session.raw.call(MsgType::CloseConnection, close.data())->status, 0u);
        }
    }
    // The counts may fall below the baseline but must not rise. The check is polled, since
    // teardown can finish after the last session object is gone.
    EXPECT_TRUE(waitUntil([&] {
        return machine.control("list").text.find("connections: 0") != std::string::npos
            && entriesIn(fds) <= fdsBefore && entriesIn(tasks) <= tasksBefore;
    })) << entriesIn(fds) << " descriptors (" << fdsBefore << " before), " << entriesIn(tasks) << " threads ("
        << tasksBefore << " before)";
}
