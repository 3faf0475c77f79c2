// Phaser: twelve first-order allpass stages per channel, their common coefficient
// swept by a sine between 440 Hz and 1600 Hz, the last output fed back.
#pragma once
#include <cstdint>

#include "base/stereo_buffer.h"

struct PhaserState {
  static constexpr int kStages = 12;

  float rightMemory = 0.0f;  // last output of each channel, fed back
  float leftMemory = 0.0f;
  float coefficient = 0.0f;  // allpass coefficient of the last frame
  float stageMemories[kStages][2] = {};  // [stage][0 left, 1 right]
};

// The phaser's settings for one block.
struct PhaserSettings {
  float lfoRate = 0.0f;  // Hz, 0..10
  float feedback = 0.0f;
};

class Phaser {
 public:
  // Processes the 256-frame mix in place.
  void run(StereoBuffer mix, PhaserState& state, const PhaserSettings& settings);

  float lowFrequency = 440.0f;
  float highFrequency = 1600.0f;
  float sampleRate = 44100.0f;  // the phaser's own constant
  float minimumDelay = 0.0f;    // dmin, lowFrequency / (sampleRate / 2)
  float maximumDelay = 0.0f;    // dmax
  float feedback = 0.0f;
  float lfoPhase = 0.0f;  // radians, 0..2pi
  float phaseIncrement = 0.0f;
};
