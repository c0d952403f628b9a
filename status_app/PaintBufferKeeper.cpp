/*
 * Runs a one-second timer for its whole lifetime, and each tick makes every window on screen paint
 * whatever repaints are pending.
 */
#include "PaintBufferKeeper.h"

#include <juce_gui_basics/juce_gui_basics.h>

PaintBufferKeeper::PaintBufferKeeper() { startTimer(1000); }

PaintBufferKeeper::~PaintBufferKeeper() { stopTimer(); }

void PaintBufferKeeper::timerCallback()
{
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
            peer->performAnyPendingRepaintsNow();
}
