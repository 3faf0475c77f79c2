// A long wavetable built from a harmonic spectrum whose partials are spread by a
// bandwidth profile, given random phases and transformed by an inverse FFT.
// Built only at start-up; during playback a change of settings only marks it stale.
#pragma once
#include <cstdint>

class SpectralWavetable {
 public:
  static constexpr int kTableSize = 131072;  // the oscillator loops over the first 65536

  // Records the settings and marks the table stale unless they equal the recorded
  // ones (floats compared exactly). Creates the zero-filled table on first use.
  void updateSettings(float bandwidth, float bandwidthScale, float slope, float harmonic, int32_t profileType,
                      int32_t sampleRate);
  // Builds the recorded settings into the table if stale; start-up only.
  void build();

  const float* table() const { return table_; }
  bool stale() const { return stale_ != 0; }

 private:
  float* table_ = nullptr;
  float* buildTable_ = nullptr;
  float bandwidth_ = 0.0f;
  float slope_ = 0.0f;
  float harmonic_ = 0.0f;
  float bandwidthScale_ = 0.0f;
  int32_t profileType_ = -1;
  int32_t sampleRate_ = 0;
  uint8_t stale_ = 0;
};
