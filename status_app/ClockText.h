// The clock text of the status panel: the clock source (ext or int) and the
// sample rate of a unit, worked out from its audio-control copy, its
// word-clock estimate and its firmware word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clocktext {

constexpr size_t kTextSize = 200;

// Firmware below this has no rate display ("ext"/"int" + "ernal").
constexpr uint32_t kFirstFirmwareWithRate = 0x01000011u;
constexpr uint32_t kExternalClockBit = 1u << 20;

// The rate in kHz that an estimate measures: snapped to a nominal rate when
// within 1% of it, else rounded to 0.1 kHz. All ones counts as 0.
double measuredRateKHz(uint32_t wordClockEstimate);

// The rate in kHz of the rate code in bits 24-26 of the audio-control word.
double codedRateKHz(uint32_t audioControl);

// ", 48 kHz" or ", 44.1 kHz".
void formatRateText(char* rateText, size_t capacity, double rateKHz);

// One unit's clock: updates its rate and rate text as the refresh does and
// writes the clock text ("ext, 48 kHz", "internal", ...). Returns the
// external-clock flag (bit 20 of the word as read).
bool updateClock(uint32_t audioControl, uint32_t wordClockEstimate, uint32_t firmwareWord, double& rateKHz,
                 char* rateText, char* clockText);

} // namespace clocktext
