#include "dsp/phaser.h"

#include <cmath>

#include "base/maths.h"

namespace {

constexpr int32_t kFrames = 256;

// One channel's twelve allpass stages for one frame.
inline float allpassChain(float u, float a, float (*memories)[2], int channel) {
  for (int j = 0; j < PhaserState::kStages; ++j) {
    float& z = memories[j][channel];
    const float y = (-a) * u + z;
    z = u + a * y;
    u = y;
  }
  return u;
}

}  // namespace

void Phaser::run(StereoBuffer mix, PhaserState& state, const PhaserSettings& settings) {
  const float rate = settings.lfoRate;
  feedback = settings.feedback;
  minimumDelay = lowFrequency / (sampleRate / 2.0f);
  maximumDelay = highFrequency / (sampleRate / 2.0f);
  phaseIncrement = (rate / 44100.0f) * maths::kTwoPi;

  const float range = maximumDelay - minimumDelay;
  // The sweep's coefficients first, in a loop of their own: they do not depend on the
  // audio, so their work stays off the allpass chain's path.
  float coefficients[kFrames];
  float theta = lfoPhase;
  for (int32_t n = 0; n < kFrames; ++n) {
    const float sine = maths::floatSine(theta);
    const float d = minimumDelay + (range * (sine + 1.0f)) / 2.0f;
    coefficients[n] = (1.0f - d) / (1.0f + d);
    theta = theta + phaseIncrement;
    if (theta >= maths::kTwoPi) theta = theta - maths::kTwoPi;
  }
  float leftMemory = state.leftMemory, rightMemory = state.rightMemory;
  for (int32_t n = 0; n < kFrames; ++n) {
    const float a = coefficients[n];
    leftMemory = allpassChain(mix.left[n] + feedback * leftMemory, a, state.stageMemories, 0);
    rightMemory = allpassChain(mix.right[n] + feedback * rightMemory, a, state.stageMemories, 1);
    mix.left[n] = leftMemory;
    mix.right[n] = rightMemory;
  }
  const float a = coefficients[kFrames - 1];
  lfoPhase = theta;
  state.coefficient = a;

  // Stored values are flushed once per block, not within it.
  state.leftMemory = maths::flush(leftMemory);
  state.rightMemory = maths::flush(rightMemory);
  for (auto& stage : state.stageMemories) {
    stage[0] = maths::flush(stage[0]);
    stage[1] = maths::flush(stage[1]);
  }
}
