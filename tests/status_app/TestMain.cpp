// Test entry for the status application: JUCE's message manager runs on this
// (the main) thread, as in the application, so components, timers and the
// image cache work. No test reaches a display it did not start: with DISPLAY
// unset JUCE would open ":0", whoever owns it (another test's private
// display, say, which may end in the middle of this test). DISPLAY names a
// display that cannot exist instead; a test that needs desktop windows
// starts a display of its own (windowtest::usePrivateDisplay), and the real
// program's windows are tested on private displays too (support/AppHarness).
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("DISPLAY", windowtest::kNoDisplay, 1);
    // Without an application object JUCE would leave Xlib's default error
    // handler in place, which ends the process on the first X error.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
