// Receiving single packets: each arrives whole and exactly (or cut at the
// limit and flagged), a passed descriptor comes with its packet, an empty
// packet is told apart from the peer hanging up, and the packet handed back
// is sized by the packet, not by the limit.
#include "Transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using machine::transport::Received;

namespace {

struct SocketPair {
    SocketPair() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair()
    {
        for (int end : ends)
            if (end >= 0)
                ::close(end);
    }
    void closeSender()
    {
        ::close(ends[0]);
        ends[0] = -1;
    }
    int ends[2] = { -1, -1 };
};

std::vector<uint8_t> patterned(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

struct PacketCase {
    size_t size;
    size_t limit;
    bool truncated;
};

} // namespace

TEST(Transport, PacketsArriveWholeOrCutAtTheLimit)
{
    const PacketCase cases[] = { { 0, 64, false }, { 1, 64, false }, { 64, 64, false },
                                 { 65, 64, true }, { 200 * 1024, 192 * 1024, true }, { 5000, 192 * 1024, false } };
    SocketPair pair;
    // One buffer through all of them, as a session keeps it: a longer packet
    // before a shorter one must leave nothing of itself behind.
    std::vector<uint8_t> packet(100, 0xEE);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
        const auto sent = patterned(c.size);
        ASSERT_TRUE(machine::transport::sendPacket(pair.ends[0], sent));
        int fd = -2;
        bool truncated = !c.truncated;
        ASSERT_EQ(machine::transport::receivePacket(pair.ends[1], packet, c.limit, &fd, &truncated), Received::Packet);
        EXPECT_EQ(truncated, c.truncated);
        EXPECT_EQ(fd, -1);
        const size_t kept = std::min(c.size, c.limit);
        EXPECT_EQ(packet, std::vector<uint8_t>(sent.begin(), sent.begin() + kept));
    }
}

TEST(Transport, ADescriptorComesWithItsPacket)
{
    SocketPair pair;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::vector<uint8_t> sent { 1, 2, 3 };
    ASSERT_TRUE(machine::transport::sendPacket(pair.ends[0], sent, pipeEnds[1]));
    ::close(pipeEnds[1]);
    std::vector<uint8_t> packet;
    int fd = -1;
    bool truncated = true;
    ASSERT_EQ(machine::transport::receivePacket(pair.ends[1], packet, 64, &fd, &truncated), Received::Packet);
    EXPECT_EQ(packet, sent);
    EXPECT_FALSE(truncated);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1); // the pipe's write end, passed over
    char c = 0;
    EXPECT_EQ(::read(pipeEnds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fd);
    ::close(pipeEnds[0]);
}

TEST(Transport, AnEmptyPacketIsNotAHangUp)
{
    SocketPair pair;
    ASSERT_TRUE(machine::transport::sendPacket(pair.ends[0], {}));
    std::vector<uint8_t> packet { 9, 9 };
    int fd = -1;
    bool truncated = false;
    EXPECT_EQ(machine::transport::receivePacket(pair.ends[1], packet, 64, &fd, &truncated), Received::Packet);
    EXPECT_TRUE(packet.empty());
    pair.closeSender();
    EXPECT_EQ(machine::transport::receivePacket(pair.ends[1], packet, 64, &fd, &truncated), Received::Closed);
}

TEST(Transport, TheBufferFollowsThePacketNotTheLimit)
{
    SocketPair pair;
    // A limit far above any packet: a receive that filled a buffer of the
    // limit's size for each packet would write gigabytes here.
    constexpr size_t kLimit = size_t(256) << 20;
    std::vector<uint8_t> packet;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(machine::transport::sendPacket(pair.ends[0], patterned(32)));
        int fd = -1;
        bool truncated = false;
        ASSERT_EQ(machine::transport::receivePacket(pair.ends[1], packet, kLimit, &fd, &truncated), Received::Packet);
        ASSERT_EQ(packet, patterned(32));
    }
    EXPECT_LT(packet.capacity(), 4096u);
}
