// DriverFixture plus what streaming tests share: audio clients as stream
// reference holders, the stream's transfer deadlines on the simulated clock,
// and a sample pattern to follow through the card's loopback.
#pragma once

#include "DriverFixture.h"
#include "SampleFrames.h"
#include "StreamTiming.h"
#include "VQX_UserClient.h"

class StreamingFixture : public DriverFixture {
protected:
    IOUserClient* openAudio()
    {
        IOUserClient* client = openClient(kUserClientType_Audio);
        EXPECT_NE(client, nullptr);
        return client;
    }

    static ClientRecord* recordOf(IOUserClient* client)
    {
        auto* audio = OSDynamicCast(VQX_UserClient, client);
        return audio ? audio->GetClientRecord() : nullptr;
    }

    // Starts streaming for `client` and notes when the card's stream began.
    IOReturn startStreaming(IOUserClient* client)
    {
        mStreamStart = clock().now();
        return driver()->retainStreaming(client);
    }

    // The time at which the card finishes transfer `n` (1-based) of the
    // stream started by startStreaming().
    uint64_t transferEnd(uint64_t n)
    {
        const auto rate = static_cast<uint32_t>(ivars()->mSampleRate);
        return mStreamStart + vcard::ticksUntilTransfer(n, engine()->mFramesPerTransfer, rate, clock().numer(),
                                                        clock().denom());
    }

    // Lets the card complete transfers up to and including `n`.
    void runUntilTransfer(uint64_t n) { clock().advanceTo(transferEnd(n)); }

    // Host-to-card sample of ring frame `frame`, slot `slot`.
    static uint32_t patternSample(uint32_t frame, uint32_t slot) { return 0x5A000000u | (frame << 5) | slot; }

    void fillHostToCardRing()
    {
        auto* ring = reinterpret_cast<uint32_t*>(engine()->mH2CRingAddress);
        ASSERT_NE(ring, nullptr);
        for (uint32_t frame = 0; frame < kVQXRingFrames; ++frame) {
            for (uint32_t slot = 0; slot < vcard::kH2CSlotsPerFrame; ++slot) {
                ring[frame * vcard::kH2CSlotsPerFrame + slot] = patternSample(frame, slot);
            }
        }
    }

    // Card-to-host sample of ring frame `frame`, channel `channel`.
    uint32_t capturedSample(uint32_t frame, uint32_t channel)
    {
        auto* ring = reinterpret_cast<const uint32_t*>(engine()->mC2HRingAddress);
        return ring[frame * vcard::kC2HSlotsPerFrame + channel];
    }

    // Holds a ring's DMA command prepared, as a failed earlier preparation
    // would leave it: the engine group then cannot prepare that ring.
    void occupyRing(bool hostToCard)
    {
        onDriverQueue([&] {
            VQX_MondoEngine* e = engine();
            IODMACommand*& command = hostToCard ? e->mH2CRingDMA : e->mC2HRingDMA;
            IODMACommandSpecification spec{};
            spec.maxAddressBits = 64;
            ASSERT_EQ(IODMACommand::Create(nub(), 0, &spec, &command), kIOReturnSuccess);
            uint32_t segments = 1;
            IOAddressSegment segment{};
            ASSERT_EQ(command->PrepareForDMA(0, hostToCard ? e->mH2CRing : e->mC2HRing, 0, 0, nullptr, &segments,
                                             &segment),
                      kIOReturnSuccess);
        });
    }

    uint64_t mStreamStart = 0;
};
