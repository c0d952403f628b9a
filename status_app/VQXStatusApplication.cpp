#include "VQXStatusApplication.h"

#include <cstdio>

#include <unistd.h>

namespace {

// Makes the folder when it is missing; whether files can be made in it.
bool canWriteIn(const juce::File& folder)
{
    return folder.createDirectory().wasOk() && ::access(folder.getFullPathName().toRawUTF8(), W_OK) == 0;
}

} // namespace

const juce::String VQXStatusApplication::getApplicationName() { return "VQX Status"; }

const juce::String VQXStatusApplication::getApplicationVersion() { return "2.0.64"; }

// One instance per user. The framework's own check, made when this answers
// false, keeps its lock in a machine-wide folder here, so that any other
// user's instance would stop this one: the application makes the check
// itself, per user, before it builds anything.
bool VQXStatusApplication::moreThanOneInstanceAllowed() { return true; }

void VQXStatusApplication::initialise(const juce::String&)
{
    const juce::File settingsFolder = MainWindow::settingsFolder();
    instanceLock = UserInstanceLock::forApplication(settingsFolder);
    if (instanceLock->state() == UserInstanceLock::State::HeldByAnother) {
        std::fprintf(stderr, "VQX Status is already running for this user; this start ends.\n");
        quit(); // no window; the program ends with status 0
        return;
    }
    if (!canWriteIn(settingsFolder))
        std::fprintf(stderr, "VQX Status cannot write in %s: the window's place and size will not be saved.\n",
                     settingsFolder.getFullPathName().toRawUTF8());
    mainRunLoop = std::make_unique<MainRunLoopCarrier>();
    mainWindow = std::make_unique<MainWindow>(getApplicationName());
    paintBuffers = std::make_unique<PaintBufferKeeper>();
}

void VQXStatusApplication::shutdown()
{
    paintBuffers = nullptr;
    mainWindow = nullptr;
    mainRunLoop = nullptr;
}

void VQXStatusApplication::anotherInstanceStarted(const juce::String&) {}

void VQXStatusApplication::systemRequestedQuit() { quit(); }
