// The messages between the machine and the processes it serves.
//
// Transport: a Unix-domain SOCK_SEQPACKET socket, one message per packet, so
// message boundaries survive and a malformed message never desynchronises
// the stream. Every message starts with a Header; its payload is encoded
// with machine::wire. A request carries a request id chosen by the client;
// the machine answers it with a Reply carrying the same id, a status word
// (an IOReturn code) and the request's results. Events (notifications,
// system-extension callbacks) are sent by the machine unasked.
//
// One connection is one client process: everything it opened (user-client
// connections, mappings, notifications) ends when the connection ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace machine::wire {
class Writer;
}

namespace machine::proto {

constexpr uint32_t kMagic = 0x4D585156; // "VQXM"
constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kHeaderBytes = 16;
// Largest packet either side sends or accepts; a longer one is malformed.
constexpr size_t kMaxMessageBytes = 192 * 1024;
// Largest structure input or output of a method call.
constexpr size_t kMaxStructureBytes = 64 * 1024;
// Structures larger than this reach the driver as a memory descriptor.
constexpr size_t kInlineStructureBytes = 4096;
// Most scalar inputs or outputs of a method call.
constexpr uint32_t kMaxScalars = 16;
// The I/O Kit status of a structure above kMaxStructureBytes
// (kIOReturnMessageTooLarge), which the driver framework does not define.
constexpr int32_t kStatusMessageTooLarge = static_cast<int32_t>(0xE00002E1u);
// Longest name, class, key, path or command text.
constexpr size_t kMaxTextBytes = 4096;
// Largest chunk of a card's NVM image one control request returns.
constexpr size_t kMaxNvmChunk = 64 * 1024;

enum class MsgType : uint16_t {
    // Requests (client to machine), each answered by a Reply.
    GetMatchingServices = 1, // Matching -> u32 n, n x u64 service id
    GetServiceInfo = 2,      // u64 service -> string name, string class, u8 alive
    GetProperties = 3,       // u64 service -> Value (a dictionary)
    OpenConnection = 4,      // u64 service, u32 type -> u64 connection
    CloseConnection = 5,     // u64 connection -> nothing
    CallMethod = 6,          // see CallRequest
    MapMemory = 7,           // u64 connection, u64 memory type, u32 options -> u64 map id, u64 offset, u64 length; fd attached
    UnmapMemory = 8,         // u64 connection, u64 map id -> nothing
    AddNotification = 9,     // u64 notification id, string type, Matching -> u32 n, n x u64 service id
    RemoveNotification = 10, // u64 notification id -> nothing
    SysextSubmit = 20,       // u64 request id, u8 kind, string identifier, string bundle path -> nothing
    SysextReplaceAnswer = 21,// u64 request id, u8 action -> nothing
    Control = 40,            // string command, u32 n, n x string argument -> string text, bytes data

    // Machine to client.
    Reply = 100,             // u32 status, then the request's results
    EventService = 110,      // u64 notification id, u64 service id
    EventSysextReplace = 120,// u64 request id, ExtensionRecord existing, ExtensionRecord new
    EventSysextFinished = 121,   // u64 request id, i64 result
    EventSysextFailed = 122,     // u64 request id, i64 code, string description
    EventSysextProperties = 123, // u64 request id, u32 n, n x ExtensionRecord
    EventSysextNeedsApproval = 124, // u64 request id
};

struct Header {
    uint32_t magic = kMagic;
    uint16_t version = kProtocolVersion;
    uint16_t type = 0;
    uint32_t requestId = 0;
    uint32_t payloadBytes = 0;
};

// A message as it lies in a received packet: its payload is read in place,
// valid while the packet is.
struct MessageView {
    Header header;
    std::span<const uint8_t> payload;

    MsgType type() const { return static_cast<MsgType>(header.type); }
};

// A message that keeps its payload (an event queued for later).
struct Message {
    Header header;
    std::vector<uint8_t> payload;

    Message() = default;
    explicit Message(const MessageView& view) : header(view.header), payload(view.payload.begin(), view.payload.end()) { }
    MsgType type() const { return static_cast<MsgType>(header.type); }
};

// Writes a packet with one pass over its fields, into a writer whose buffer
// its owner may keep for the next: startMessage writes the header, the
// caller the payload after it, and finishMessage fills in the request id and
// the payload length.
void startMessage(wire::Writer& w, MsgType type);
void finishMessage(wire::Writer& w, uint32_t requestId);
// Packs a header and payload into one packet.
std::vector<uint8_t> encodeMessage(MsgType type, uint32_t requestId, std::span<const uint8_t> payload);
// Checks a packet that arrived: false when it is too short or too long, has
// the wrong magic or version, or its payload length does not match the
// packet.
bool decodeMessage(const uint8_t* data, size_t length, MessageView& out);
bool decodeMessage(const uint8_t* data, size_t length, Message& out);

// Service matching as a client describes it: a registry name and/or a class.
// Empty fields match anything; both empty matches nothing.
struct Matching {
    std::string name;
    std::string className;
};

// Notification types (the platform's texts).
constexpr const char* kFirstMatchNotification = "IOServiceFirstMatch";
constexpr const char* kPublishNotification = "IOServicePublish";
constexpr const char* kMatchedNotification = "IOServiceMatched";
constexpr const char* kTerminatedNotification = "IOServiceTerminate";

// System-extension requests.
enum class SysextKind : uint8_t { Activation = 1, Deactivation = 2, Properties = 3 };
enum class ReplacementAction : uint8_t { Cancel = 0, Replace = 1 };

// What the machine reports of an installed or offered extension.
struct ExtensionRecord {
    std::string identifier;
    std::string bundleShortVersion;
    std::string bundleVersion;
    std::string path;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
};

} // namespace machine::proto
