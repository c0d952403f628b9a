/*
 * Wakes JUCE's Linux event loop on the main run loop's wake descriptor and drains the run loop's
 * pending work from that callback.
 */
#include "MainRunLoopCarrier.h"

#include <CoreFoundation/CoreFoundation.h>
#include <VQXMachine/RunLoopHost.h>

#include <juce_events/juce_events.h>

#include <poll.h>

MainRunLoopCarrier::MainRunLoopCarrier()
    : mDescriptor(VQXRunLoopGetWakeDescriptor(CFRunLoopGetMain()))
{
    // A negative descriptor registers no callback, and the destructor then unregisters nothing.
    if (mDescriptor >= 0)
        juce::LinuxEventLoop::registerFdCallback(mDescriptor, [](int) { performPending(); }, POLLIN);
}

MainRunLoopCarrier::~MainRunLoopCarrier()
{
    if (mDescriptor >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(mDescriptor);
}

bool MainRunLoopCarrier::performPending() { return VQXRunLoopPerformPending(CFRunLoopGetMain()); }
