/*
 * Runs one control command, chosen by name and argument count, against the driver host, the
 * service registry or the extension manager, and returns a Result holding a status, text to print
 * and optional raw bytes. Commands that need no slot (list, approve, decline, add) are matched
 * first. Every other command needs its first argument to parse as a slot number before its own
 * arguments are checked. Commands that act on a card are built as a closure and run through
 * DriverHost::withCard, which holds the host's lock while the card is touched.
 */
#include "ControlCommands.h"

#include "CardSpec.h"
#include "DriverHost.h"
#include "ExtensionManager.h"
#include "Messages.h"
#include "Registry.h"
#include "VirtualCard.h"

#include <DriverKitStandIn/LiveObjects.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace machine {

namespace {

// Any non-success status goes with a message that is printed in place of normal output; data stays
// empty.
ControlCommands::Result failed(kern_return_t status, std::string text)
{
    ControlCommands::Result r;
    r.status = status;
    r.text = std::move(text);
    return r;
}

} // namespace

ControlCommands::ControlCommands(DriverHost& host, Registry& registry, ExtensionManager& extensions)
    : mHost(host), mRegistry(registry), mExtensions(extensions)
{
}

ControlCommands::Result ControlCommands::list()
{
    // Writes one line per slot, live service and installed extension, then the pending approval if
    // there is one, then the two counts; the status stays success.
    std::ostringstream out;
    auto slots = mHost.slots();
    for (size_t i = 0; i < slots.size(); ++i)
        out << "slot " << i << ": " << slots[i].spec << (slots[i].plugged ? " plugged" : " empty")
            << (slots[i].driven ? " driven" : "") << "\n";
    for (const auto& [id, name] : mRegistry.liveServices())
        out << "service " << id << ": " << name << "\n";
    for (const auto& e : mExtensions.installedRecords())
        out << "extension " << e.identifier << " " << e.bundleShortVersion << " (" << e.bundleVersion << ")"
            << (e.isEnabled ? " enabled" : " disabled") << "\n";
    if (auto e = mExtensions.awaitingApproval())
        out << "awaiting approval: " << e->identifier << " " << e->bundleShortVersion << " (" << e->bundleVersion
            << ")\n";
    out << "connections: " << mRegistry.connectionCount() << "\n";
    out << "driver buffers: " << driverkit::liveBufferCount() << "\n";
    Result r;
    r.text = out.str();
    return r;
}

ControlCommands::Result ControlCommands::run(const std::string& command, const std::vector<std::string>& args)
{
    // Counts must match exactly, so a command given extra arguments falls through to the usage
    // failure instead of ignoring them.
    auto want = [&](size_t n) { return args.size() == n; };
    // The closures below capture these by reference; that is sound because withCard runs the
    // action before run returns.
    uint64_t slot = 0, a = 0, b = 0, offset = 0, length = 0;
    const std::string usage = "bad arguments for '" + command + "'";

    if (command == "list" && want(0))
        return list();
    if ((command == "approve" || command == "decline") && want(0)) {
        if (mExtensions.decideApproval(command == "approve") != kIOReturnSuccess)
            return failed(kIOReturnNotFound, "no activation awaits approval");
        return {};
    }
    if (command == "add" && want(1)) {
        std::string error;
        auto spec = parseCardSpec(args[0], &error);
        if (!spec)
            return failed(kIOReturnBadArgument, error);
        Result r;
        r.text = "slot " + std::to_string(mHost.addCard(*spec)) + "\n";
        return r;
    }
    // Reached by every command not handled above. A list, add, approve or decline with the wrong
    // argument count also lands here and gets the usage message; for example "add" with no
    // arguments has args empty and command "add", so it gets usage rather than "unknown command or
    // slot".
    if (args.empty() || !parseNumber(args[0], UINT32_MAX, &slot))
        return failed(kIOReturnBadArgument, command == "list" || command == "add" || command == "approve"
                                                    || command == "decline"
                                                ? usage
                                                : "unknown command or slot");

    if ((command == "plug" || command == "unplug") && want(1)) {
        std::string error;
        bool ok = command == "plug" ? mHost.plug(slot, &error) : mHost.unplug(slot, &error);
        return ok ? Result {} : failed(kIOReturnBadArgument, error);
    }

    // The streaming and nvm closures fill r's text and data through the reference they capture.
    Result r;
    std::function<void(vcard::VirtualCard&)> action;
    if (command == "error" && want(2) && parseNumber(args[1], UINT32_MAX, &a)) {
        action = [&](vcard::VirtualCard& card) { card.setErrorWord(static_cast<uint32_t>(a)); };
    } else if (command == "temperature" && want(3) && parseNumber(args[1], UINT32_MAX, &a) && parseNumber(args[2], UINT32_MAX, &b)) {
        action = [&](vcard::VirtualCard& card) { card.setTemperatures(static_cast<uint32_t>(a), static_cast<uint32_t>(b)); };
    } else if (command == "wordclock" && want(2) && parseNumber(args[1], 1'000'000, &a)) {
        action = [&](vcard::VirtualCard& card) {
            if (a)
                card.connectWordClock(static_cast<uint32_t>(a));
            else
                card.disconnectWordClock();
        };
    } else if (command == "streaming" && want(1)) {
        action = [&](vcard::VirtualCard& card) { r.text = card.isStreaming() ? "yes\n" : "no\n"; };
    } else if (command == "nvm" && (want(1) || want(3))) {
        // With only SLOT given, offset and length stay 0, so only the image size is reported and
        // data stays empty. LENGTH is parsed against proto::kMaxNvmChunk as its bound.
        if (want(3) && (!parseNumber(args[1], UINT64_MAX, &offset) || !parseNumber(args[2], proto::kMaxNvmChunk, &length)))
            return failed(kIOReturnBadArgument, usage);
        action = [&](vcard::VirtualCard& card) {
            std::vector<uint8_t> image = card.nvmImage();
            r.text = std::to_string(image.size()) + "\n";
            // For example, a 4096-byte image with offset 4000 and length 256 gives n = min(256,
            // 96) = 96 bytes, 4000 to 4096. An offset at or past the end leaves data empty but
            // still reports the size, and the check keeps size minus offset from wrapping.
            if (offset < image.size()) {
                uint64_t n = std::min<uint64_t>(length, image.size() - offset);
                r.data.assign(image.begin() + static_cast<ptrdiff_t>(offset),
                              image.begin() + static_cast<ptrdiff_t>(offset + n));
            }
        };
    } else {
        return failed(kIOReturnBadArgument, usage);
    }
    // False for a slot past the end or an empty slot; the action then never ran, so r is
    // discarded.
    if (!mHost.withCard(slot, action))
        return failed(kIOReturnNoDevice, "no card in slot " + std::to_string(slot));
    return r;
}

} // namespace machine
