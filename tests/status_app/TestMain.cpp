// Test entry for the status application: JUCE's message manager runs on this
// (the main) thread, as in the application, so components, timers and the
// image cache work. Desktop windows are opened here only when a display is
// named in DISPLAY; the real program's windows are tested under a private
// virtual display of their own.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Without an application object JUCE would leave Xlib's default error
    // handler in place, which ends the process on the first X error.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
