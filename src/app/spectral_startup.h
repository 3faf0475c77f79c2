// The start-up step that builds the spectral wavetables the loaded settings call for.
#pragma once
#include <cstdint>

class Instrument;

// Builds the waveform-6 tables of the given instruments (null entries skipped),
// in instrument, module set and oscillator order. Allocates; start-up only.
void buildSpectralTables(Instrument* const* instruments, int32_t count);
