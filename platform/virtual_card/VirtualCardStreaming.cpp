// The virtual card's streaming schedule: the engine runs while audio-control
// bit 31 is set and both descriptor tables are configured, one transfer per
// framesPerTransfer frames at the rate of the rate code.
#include "StreamTiming.h"
#include "VirtualCard.h"

namespace vcard {

void VirtualCard::updateStreaming()
{
    bool want = !mRemoved && (mAudioControl & reg::kStreamingEnable) && mEngine.tablesConfigured();
    uint32_t rate = sampleRateForCode(mAudioControl >> reg::kRateCodeShift);
    uint32_t frames = mFramesPerTransfer;

    if (!want) {
        if (mEngine.running())
            stopStreaming();
        return;
    }
    if (!mEngine.running())
        mEngine.start(now(), rate, frames);
    else if (rate != mEngine.rate() || frames != mEngine.framesPerTransfer())
        mEngine.retime(now(), rate, frames);
    else
        return;
    scheduleTransfers();
}

void VirtualCard::stopStreaming()
{
    mEngine.stop();
    if (mTransferEvent) {
        sim::Time::instance().cancel(mTransferEvent);
        mTransferEvent = 0;
    }
}

// One event carries the transfers of a timing base: it runs again at each
// next deadline, and a new base (start, retime) replaces it.
void VirtualCard::scheduleTransfers()
{
    auto& time = sim::Time::instance();
    if (mTransferEvent)
        time.cancel(mTransferEvent);
    uint64_t deadline = mEngine.nextDeadline(time.numer(), time.denom());
    uint64_t generation = mEngine.generation();
    std::shared_ptr<Lifeline> life = mLifeline;
    mTransferEvent = time.scheduleRepeating(deadline, [life, generation] {
        std::optional<uint64_t> next;
        RaisedInterrupts raised;
        {
            std::lock_guard guard(life->mutex);
            if (life->card)
                raised = life->card->onTransferDue(generation, next);
        }
        raised.deliver();
        return next;
    });
}

VirtualCard::RaisedInterrupts VirtualCard::onTransferDue(uint64_t generation, std::optional<uint64_t>& next)
{
    Lock lock(mMutex);
    if (!mEngine.running() || generation != mEngine.generation())
        return {};
    StreamingEngine::Outcome outcome =
        mEngine.transfer(mConfig.channelCount(), mConfigSpace.busMasterEnabled(), now(), mFaults);
    trimFaults();
    mErrorWord |= outcome.errorBits;
    if (outcome.interrupt)
        raiseCardInterrupt(reg::kInterruptTiming);
    auto& time = sim::Time::instance();
    next = mEngine.nextDeadline(time.numer(), time.denom());
    return takeRaisedInterrupts();
}

} // namespace vcard
