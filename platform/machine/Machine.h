// The whole machine: slots and cards, the driver host, the registry, the
// installed extensions and the server, wired together.
#pragma once

#include "CardSpec.h"
#include "ControlCommands.h"
#include "DriverHost.h"
#include "ExtensionManager.h"
#include "ExtensionStore.h"
#include "Registry.h"
#include "Server.h"

#include <string>
#include <vector>

namespace machine {

struct MachineOptions {
    std::string socketPath;
    std::string extensionsFolder;
    std::vector<CardSpec> cards;
    std::vector<std::string> activateApplications; // activated at start, replacing installed copies
    ExtensionPolicy extensionPolicy;
};

class Machine {
public:
    explicit Machine(const MachineOptions& options);
    ~Machine();

    // Loads the installed extensions, activates the requested applications,
    // plugs the cards and opens the socket. False with `error` set on failure.
    bool start(std::string* error);
    void stop();

private:
    MachineOptions mOptions;
    Registry mRegistry;
    ExtensionStore mStore;
    DriverHost mHost;
    ExtensionManager mExtensions;
    ControlCommands mControl;
    Server mServer;
};

} // namespace machine
