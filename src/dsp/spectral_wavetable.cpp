#include "dsp/spectral_wavetable.h"

// Placeholder until the spectral builder lands: the table stays all zeros.
void SpectralWavetable::updateSettings(float, float, float, float, int32_t, int32_t) {}
void SpectralWavetable::build() {}
