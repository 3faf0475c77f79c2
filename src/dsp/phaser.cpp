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
  float leftMemory = state.leftMemory, rightMemory = state.rightMemory;
  float theta = lfoPhase;
  float a = state.coefficient;
  for (int32_t n = 0; n < kFrames; ++n) {
    const auto sine = static_cast<float>(std::sin(static_cast<double>(theta)));
    const float d = minimumDelay + (range * (sine + 1.0f)) / 2.0f;
    a = (1.0f - d) / (1.0f + d);
    theta = theta + phaseIncrement;
    if (theta >= maths::kTwoPi) theta = theta - maths::kTwoPi;
    leftMemory = allpassChain(mix.left[n] + feedback * leftMemory, a, state.stageMemories, 0);
    rightMemory = allpassChain(mix.right[n] + feedback * rightMemory, a, state.stageMemories, 1);
    mix.left[n] = leftMemory;
    mix.right[n] = rightMemory;
  }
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
