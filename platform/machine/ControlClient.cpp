/*
 * Implements the command-line control client: it connects to the machine's socket, sends one
 * Control message per request and prints the Reply. ask packs the command and its arguments into a
 * message, waits for one packet and unpacks status, text and data. runControl calls ask once, or
 * repeatedly for an nvm image, and turns the outcome into an exit status of 0, 1 or 2.
 */
#include "ControlClient.h"

#include "Messages.h"
#include "SocketPeer.h"
#include "Transport.h"
#include "Wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace machine {

namespace {

struct Answer {
    bool ok = false; // a reply arrived
    uint32_t status = 0;
    std::string text;
    std::vector<uint8_t> data;
};

Answer ask(int socket, const std::string& command, const std::vector<std::string>& arguments)
{
    Answer answer;
    wire::Writer w;
    w.string(command);
    w.u32(static_cast<uint32_t>(arguments.size()));
    for (const auto& a : arguments)
        w.string(a);
    if (!transport::sendPacket(socket, proto::encodeMessage(proto::MsgType::Control, 1, w.data())))
        return answer;
    std::vector<uint8_t> packet;
    int fd = -1;
    bool truncated = false;
    if (transport::receivePacket(socket, packet, proto::kMaxMessageBytes, &fd, &truncated) != transport::Received::Packet)
        return answer;
    // A descriptor sent along with the reply is not used and is closed at once.
    if (fd >= 0)
        ::close(fd);
    proto::Message m;
    // A truncated packet, an undecodable one, or any type other than Reply counts as no answer.
    if (truncated || !proto::decodeMessage(packet.data(), packet.size(), m) || m.type() != proto::MsgType::Reply)
        return answer;
    wire::Reader r(m.payload);
    answer.status = r.u32();
    answer.text = r.string();
    answer.data = r.bytes();
    // ok also requires the payload to hold status, text and data, in that order.
    answer.ok = r.ok();
    return answer;
}

} // namespace

int runControl(const std::string& socketPath, const std::string& command, const std::vector<std::string>& arguments,
               const std::string& nvmOutput)
{
    std::string refusal;
    int socket = transport::connectToMachine(socketPath, &refusal);
    if (socket < 0) {
        if (!refusal.empty())
            std::fprintf(stderr, "vqx-machine ctl: refusing the machine's socket: %s\n", refusal.c_str());
        else
            std::fprintf(stderr, "vqx-machine ctl: cannot reach the machine at %s: %s\n", socketPath.c_str(),
                         std::strerror(errno));
        // Exit status 2 means the machine could not be reached or gave no answer. Status 1 means
        // the command failed or the output could not be written.
        return 2;
    }
    Answer answer;
    if (command == "nvm" && arguments.size() == 1) {
        // Fetch the whole image chunk by chunk.
        std::vector<uint8_t> image;
        uint64_t size = 0;
        do {
            // Each request asks for the next chunk at offset image.size(). The reply's text holds
            // the whole image's size and its data holds the chunk. If the machine returns 4 bytes
            // per answer for a 10-byte image, offsets 0, 4 and 8 are asked for.
            answer = ask(socket, command,
                         { arguments[0], std::to_string(image.size()), std::to_string(proto::kMaxNvmChunk) });
            if (!answer.ok || answer.status != 0)
                break;
            size = std::stoull(answer.text);
            image.insert(image.end(), answer.data.begin(), answer.data.end());
        } while (image.size() < size && !answer.data.empty());
        // If an nvm request fails, control falls through to the common error reporting below.
        if (answer.ok && answer.status == 0) {
            if (nvmOutput.empty() || nvmOutput == "-") {
                std::cout.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            } else {
                std::ofstream file(nvmOutput, std::ios::binary);
                file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
                if (!file) {
                    std::fprintf(stderr, "vqx-machine ctl: cannot write %s\n", nvmOutput.c_str());
                    ::close(socket);
                    return 1;
                }
                std::printf("%zu bytes\n", image.size());
            }
            ::close(socket);
            return 0;
        }
    } else {
        answer = ask(socket, command, arguments);
    }
    ::close(socket);
    if (!answer.ok) {
        std::fprintf(stderr, "vqx-machine ctl: no answer from the machine\n");
        return 2;
    }
    if (answer.status != 0) {
        std::fprintf(stderr, "vqx-machine ctl: %s failed (0x%08x): %s\n", command.c_str(), answer.status,
                     answer.text.c_str());
        return 1;
    }
    std::fputs(answer.text.c_str(), stdout);
    return 0;
}

} // namespace machine
