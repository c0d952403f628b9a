#include "VQXStatusApplication.h"

const juce::String VQXStatusApplication::getApplicationName() { return "VQX Status"; }

const juce::String VQXStatusApplication::getApplicationVersion() { return "2.0.64"; }

bool VQXStatusApplication::moreThanOneInstanceAllowed() { return false; }

void VQXStatusApplication::initialise(const juce::String&)
{
    mainRunLoop = std::make_unique<MainRunLoopCarrier>();
    mainWindow = std::make_unique<MainWindow>(getApplicationName());
}

void VQXStatusApplication::shutdown()
{
    mainWindow = nullptr;
    mainRunLoop = nullptr;
}

void VQXStatusApplication::anotherInstanceStarted(const juce::String&) {}

void VQXStatusApplication::systemRequestedQuit() { quit(); }
