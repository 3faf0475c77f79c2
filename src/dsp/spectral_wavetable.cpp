#include "dsp/spectral_wavetable.h"

#include "synth/memory.h"

// Placeholder until the spectral builder lands: the settings are recorded and the
// table stays all zeros.
void SpectralWavetable::updateSettings(float bandwidth, float bandwidthScale, float slope, float harmonic,
                                       int32_t profileType, int32_t sampleRate) {
  if (table_ != nullptr && bandwidth == bandwidth_ && bandwidthScale == bandwidthScale_ && slope == slope_ &&
      harmonic == harmonic_ && profileType == profileType_)
    return;
  bandwidth_ = bandwidth, bandwidthScale_ = bandwidthScale, slope_ = slope, harmonic_ = harmonic;
  profileType_ = profileType, sampleRate_ = sampleRate;
  if (table_ == nullptr) {
    table_ = static_cast<float*>(allocate(kTableSize * sizeof(float)));
    fill(table_, 0, kTableSize * sizeof(float));
  }
  stale_ = 1;
}

void SpectralWavetable::build() { stale_ = 0; }
