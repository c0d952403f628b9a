// Test entry for the status application: JUCE's message manager runs on this
// (the main) thread, as in the application, so components, timers and the
// image cache work. Nothing here opens a desktop window: the windows are
// tested in the real program, under a private virtual display.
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
