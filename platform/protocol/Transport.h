// Sending and receiving single packets on a SOCK_SEQPACKET Unix socket, with
// an optional file descriptor passed alongside (SCM_RIGHTS).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace machine::transport {

// Sends one packet, with `fd` attached when it is not negative. Never raises
// SIGPIPE. False when the packet could not be sent whole.
bool sendPacket(int socket, std::span<const uint8_t> packet, int fd = -1);

enum class Received { Packet, Closed, Error };

// Receives one packet of at most `limit` bytes into `packet`, with one
// recvmsg call into a buffer the calling thread keeps. A descriptor that came
// with it is returned in `*fd` (close-on-exec), else -1. A longer packet
// arrives cut short at `limit` with `*truncated` set (MSG_TRUNC).
Received receivePacket(int socket, std::vector<uint8_t>& packet, size_t limit, int* fd, bool* truncated);

// Connects to the machine's socket; -1 with errno set on failure.
int connectTo(const std::string& path);

} // namespace machine::transport
