// vqx-machine: a simulated Mac for the VQX system. A PCI bus with virtual VQX
// cards, the driver framework running the installed driver extensions on
// them, and the I/O Kit and system-extension services other processes reach
// through a Unix socket. "vqx-machine ctl ..." controls a running machine.
#include "ControlClient.h"
#include "Machine.h"
#include "SocketPlace.h"
#include "StopSignals.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

namespace {

// Shown as the footer of the ctl subcommand's help.
const char* kControlHelp = R"(commands:
  list                        slots, services, installed extensions, open
                              connections and live driver buffers
  add SPEC                    a new slot with a card of SPEC
  plug SLOT | unplug SLOT     insert a fresh card | remove the card
  error SLOT WORD             the card's next error-status read
  temperature SLOT T0 T1      the card's temperature readings
  wordclock SLOT RATE         external word clock at RATE Hz (0: disconnect)
  streaming SLOT              whether the card streams
  nvm SLOT                    the card's NVM image (see --output)
  approve | decline           the user's answer to the activation that awaits
                              approval (--require-approval))";

const char* kCardHelp = R"(a card: "16" or "8", then optional comma-separated
settings firmware=N, board-ids=N, device-id=N, guid=N (64-bit tunnel endpoint
GUID) and tunnel-model=N, e.g. "8,firmware=0x01000013,guid=0x1122334455667788")";

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Simulated machine: virtual VQX cards, the driver extension running on them, and the I/O Kit "
                   "services for other processes." };
    // Left empty, the path is chosen after parsing by defaultSocketPlace.
    std::string socketPath; // empty: the user's default place
    app.add_option("--socket", socketPath,
                   "the machine's socket (default: $VQX_MACHINE_SOCKET, else $XDG_RUNTIME_DIR/vqx-machine.sock, "
                   "else ~/.local/state/vqx-machine/vqx-machine.sock)");

    machine::MachineOptions options;
    // Set before parsing, so --extensions-dir or a config file can override it.
    options.extensionsFolder = machine::ExtensionStore::defaultRoot();
    std::vector<std::string> cardSpecs;
    unsigned defaultCards = 0;
    double answerSeconds = 30;
    app.add_option("--card", cardSpecs, kCardHelp);
    // Keeping the option lets count() tell "--cards 0" apart from the option being absent.
    auto* cardsOption = app.add_option("--cards", defaultCards, "number of plain 16-channel cards (default 1 without --card)");
    app.add_option("--extensions-dir", options.extensionsFolder, "folder of installed driver extensions");
    app.add_option("--activate", options.activateApplications,
                   "application bundle whose driver extensions are installed and activated at start");
    // PositiveNumber rejects zero and negative values.
    app.add_option("--answer-timeout", answerSeconds, "seconds a requester has to answer a replacement question")
        ->check(CLI::PositiveNumber);
    app.add_flag("--require-approval", options.extensionPolicy.requireApproval,
                 "the first activation of an extension waits for the user's approval (ctl approve|decline)");
    app.add_flag("--developer-mode", options.extensionPolicy.developerMode,
                 "ask about replacing an installed copy even when its version and build are the same");
    // With an empty default file name, a configuration file is read only when --config names one.
    app.set_config("--config", "", "configuration file (TOML or INI) using the option names above");

    auto* ctl = app.add_subcommand("ctl", "send a control command to a running machine");
    std::string command;
    std::vector<std::string> arguments;
    std::string nvmOutput;
    ctl->add_option("--socket", socketPath, "the machine's socket");
    ctl->add_option("command", command, "the command")->required();
    ctl->add_option("arguments", arguments, "its arguments");
    ctl->add_option("-o,--output", nvmOutput, "file for the nvm command's image (default: standard output)");
    ctl->footer(kControlHelp);

    // On a parse error or a help request, CLI11_PARSE returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);

    if (socketPath.empty()) {
        // The machine makes the folder of the default socket; ctl only looks.
        const machine::transport::SocketPlace place = machine::transport::defaultSocketPlace(
            *ctl ? machine::transport::MissingFolder::Leave : machine::transport::MissingFolder::Make);
        if (place.path.empty()) {
            std::fprintf(stderr, "vqx-machine%s: no socket: %s (name one with --socket or %s)\n", *ctl ? " ctl" : "",
                         place.refusal.c_str(), machine::transport::kSocketEnvironmentVariable);
            // Without a socket, ctl exits with 2 and the machine with 1.
            return *ctl ? 2 : 1;
        }
        socketPath = place.path;
    }

    if (*ctl)
        return machine::runControl(socketPath, command, arguments, nvmOutput);

    // One card is the default only when neither --card nor --cards appears; "--cards 0" gives no
    // cards.
    if (cardSpecs.empty() && cardsOption->count() == 0)
        defaultCards = 1;
    for (unsigned i = 0; i < defaultCards; ++i)
        cardSpecs.insert(cardSpecs.begin(), "16");
    for (const auto& text : cardSpecs) {
        std::string error;
        auto spec = machine::parseCardSpec(text, &error);
        if (!spec) {
            std::fprintf(stderr, "vqx-machine: %s\n", error.c_str());
            // A bad spec ends the program before anything has started.
            return 2;
        }
        options.cards.push_back(std::move(*spec));
    }
    options.socketPath = socketPath;
    // Seconds become milliseconds by truncation: 2.5 gives 2500, and 0.0015 gives 1.
    options.extensionPolicy.answerTimeout = std::chrono::milliseconds(static_cast<int64_t>(answerSeconds * 1000));

    // Before any other thread starts, so that all of them block the signals.
    machine::StopSignals stopSignals;
    // Writing to a socket whose client is gone then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        // Scoped so that the machine's destructor stops the server before main returns.
        machine::Machine machine(options);
        std::string error;
        if (machine.start(&error)) {
            std::printf("vqx-machine: listening on %s\n", socketPath.c_str());
            std::fflush(stdout);
            // Blocks until one of the stop signals arrives.
            stopSignals.wait();
        } else {
            std::fprintf(stderr, "vqx-machine: %s\n", error.c_str());
            status = 1;
        }
    } // the machine stops here
    return status;
}
