#include <gtest/gtest.h>

#include <cmath>

#include "effect_fixture.h"

using namespace effect_test;

namespace {

// Peak output level of a steady sine after the chain has settled.
float settledPeak(float rate, float feedback, float frequency) {
  Chain chain;
  chain.settings.phaserOn = true;
  chain.settings.phaser = {rate, feedback};
  std::vector<float> left(64 * kFrames), right(left.size());
  for (std::size_t n = 0; n < left.size(); ++n) {
    left[n] = right[n] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * frequency * n / kSampleRate));
  }
  process(chain, left, right);
  float peak = 0.0f;
  for (std::size_t n = left.size() / 2; n < left.size(); ++n) peak = std::max(peak, std::fabs(left[n]));
  return peak;
}

// Rate 0 and feedback 0: a fixed chain of allpasses changes the phase of a steady
// sine, never its level.
TEST(Phaser, FixedAllpassChainKeepsTheLevel) {
  for (float frequency : {100.0f, 1000.0f, 5000.0f, 15000.0f}) {
    EXPECT_NEAR(settledPeak(0.0f, 0.0f, frequency), 0.5f, 0.002f) << frequency << " Hz";
  }
}

// With feedback the chain is no longer an allpass: levels depend on the frequency.
TEST(Phaser, FeedbackShapesTheSpectrum) {
  const float low = settledPeak(0.0f, 0.7f, 100.0f);
  const float mid = settledPeak(0.0f, 0.7f, 1000.0f);
  EXPECT_GT(std::fabs(low - mid), 0.05f) << low << " " << mid;
}

// The sweep phase stays within 0..2pi and the coefficient follows it.
TEST(Phaser, SweepPhaseWrapsWithinOneCycle) {
  Chain chain;
  chain.settings.phaserOn = true;
  chain.settings.phaser = {10.0f, 0.5f};
  float lowest = 1.0f, highest = -1.0f;
  for (int block = 0; block < 40; ++block) {  // about 2.3 cycles at 10 Hz
    chain.run();
    const float phase = chain.effects->phaser.lfoPhase;
    ASSERT_GE(phase, 0.0f);
    ASSERT_LT(phase, 6.2831855f);
    lowest = std::min(lowest, chain.state->phaser.coefficient);
    highest = std::max(highest, chain.state->phaser.coefficient);
  }
  // d sweeps 440/22050 .. 1600/22050, so a = (1 - d) / (1 + d) sweeps 0.865 .. 0.961.
  EXPECT_NEAR(lowest, (1.0f - 1600.0f / 22050.0f) / (1.0f + 1600.0f / 22050.0f), 0.002f);
  EXPECT_NEAR(highest, (1.0f - 440.0f / 22050.0f) / (1.0f + 440.0f / 22050.0f), 0.002f);
}

}  // namespace
