// Carries the main CoreFoundation run loop on JUCE's message thread, so I/O Kit
// notifications and system-extension callbacks that name the main run loop
// are delivered between the application's own events, as on a platform whose
// event loop is that run loop.
#pragma once

class MainRunLoopCarrier {
public:
    // Needs JUCE's message manager; call on the message thread.
    MainRunLoopCarrier();
    ~MainRunLoopCarrier();

    MainRunLoopCarrier(const MainRunLoopCarrier&) = delete;
    MainRunLoopCarrier& operator=(const MainRunLoopCarrier&) = delete;

    // Runs whatever the run loop has pending now; true when anything ran.
    static bool performPending();

private:
    int mDescriptor = -1;
};
