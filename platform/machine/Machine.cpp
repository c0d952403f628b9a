/*
 * Builds the machine's parts, each handed the ones built before it, then starts them in order: the
 * store is prepared, cards are added, installed extensions are loaded, requested applications are
 * activated, and only then does the socket open.
 */
#include "Machine.h"

namespace machine {

Machine::Machine(const MachineOptions& options)
    : mOptions(options),
      mStore(options.extensionsFolder),
      mHost(mRegistry),
      mExtensions(mStore, mHost, options.extensionPolicy),
      mControl(mHost, mRegistry, mExtensions),
      mServer(SessionServices { mRegistry, mExtensions, mControl })
{
}

Machine::~Machine()
{
    stop();
}

bool Machine::start(std::string* error)
{
    if (!mStore.prepare(error))
        return false;
    for (const auto& card : mOptions.cards)
        mHost.addCard(card);
    mExtensions.loadInstalled();
    for (const auto& application : mOptions.activateApplications)
        if (!mExtensions.activateApplication(application, error))
            return false;
    if (!mServer.listen(mOptions.socketPath, error))
        return false;
    mServer.start();
    return true;
}

void Machine::stop()
{
    mServer.stop();
}

} // namespace machine
