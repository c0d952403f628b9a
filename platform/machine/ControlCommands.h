// Commands for tests and demonstrations, not part of the system: plug and
// unplug cards, change what a card's sensors and clock input report, read a
// card's NVM image, list the machine's state.
//
//   list                              slots, services, installed extensions
//   add SPEC                          a new slot with a card (CardSpec.h)
//   plug SLOT / unplug SLOT           insert a fresh card / surprise removal
//   error SLOT WORD                   the card's next error-status read
//   temperature SLOT T0 T1            the card's two temperature readings
//   wordclock SLOT RATE               external word clock at RATE Hz; 0 disconnects
//   nvm SLOT [OFFSET LENGTH]          size of the NVM image and a chunk of it
//   streaming SLOT                    "yes" or "no"
//   approve / decline                 the user's answer to the activation
//                                     that awaits approval
#pragma once

#include <DriverKit/IOReturn.h>

#include <string>
#include <vector>

namespace machine {

class DriverHost;
class Registry;
class ExtensionManager;

class ControlCommands {
public:
    ControlCommands(DriverHost& host, Registry& registry, ExtensionManager& extensions);

    struct Result {
        kern_return_t status = kIOReturnSuccess;
        std::string text;
        std::vector<uint8_t> data;
    };
    Result run(const std::string& command, const std::vector<std::string>& arguments);

private:
    Result list();

    DriverHost& mHost;
    Registry& mRegistry;
    ExtensionManager& mExtensions;
};

} // namespace machine
