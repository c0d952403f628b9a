// Program entry: JUCE creates the application object and runs its event loop.
#include "VQXStatusApplication.h"

START_JUCE_APPLICATION(VQXStatusApplication)
