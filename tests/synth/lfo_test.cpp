/*
 * Tests LFO evaluation on its own and inside voice rendering. setLfo writes shape, rate, depth and
 * combination into the module set's parameter block, and each test then calls evaluate(time,
 * previous) on one LFO or runs renderVoice and reads lfoOutput and lfoTime from the voice state.
 * Time is in seconds, and previous is the output of the LFO before it, which the combination modes
 * use. setLfo is called again inside loops before each evaluate, so the tests rely on the
 * parameters being read at evaluation time.
 */
#include "synth/lfo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "synth/module_set.h"
#include "synth/voice.h"
#include "synth/voice_render.h"

namespace {

class LfoTest : public ::testing::Test {
 protected:
  // LFO k (0..3): shape, rate, depth and, for k > 0, the combination with LFO k - 1.
  void setLfo(int k, int shape, float rate, float depth, int combination = 0) {
    ParameterBlock& p = moduleSet.parameters;
    // Each LFO has a stride of 4 from 136, with shape at +0, rate at +2 and depth at +3; for k = 2
    // that is 144, 146 and 147. The combination lives apart, at 238 + k, so LFO 1 uses 239.
    p.setValue(136 + 4 * k, static_cast<float>(shape));
    p.setValue(138 + 4 * k, rate);
    p.setValue(139 + 4 * k, depth);
    if (k > 0) p.setValue(238 + k, static_cast<float>(combination));
  }

  ModuleSet moduleSet;
};

TEST_F(LfoTest, ShapesAtRateZero) {
  struct Case {
    int shape;
    float expected;
  };
  // At rate 0 the time of 12.5 s has no effect, so each expected value is the shape at phase zero
  // scaled by depth; for example, shape 2 at depth 0.5 gives -0.5 exactly.
  const Case cases[] = {{0, 0.0f},  {1, 0.0f},  {2, -1.0f}, {3, 1.0f},  {4, 1.0f},
                        {5, 0.0f},  {6, 0.0f},  {13, 0.0f}};
  for (const Case& c : cases) {
    for (float depth : {1.0f, 0.5f}) {
      setLfo(0, c.shape, 0.0f, depth);
      EXPECT_EQ(moduleSet.lfos[0].evaluate(12.5f, 0.0f), c.expected * depth) << "shape " << c.shape;
    }
  }
}

TEST_F(LfoTest, ShapesOverOneCycle) {
  // Rate 1 gives 1 Hz: lfoTime is the fraction of the cycle.
  struct Case {
    int shape;
    float time;
    float expected;
  };
  // Shape 5 at 1.125 gives the same 0.5 as an eighth of a cycle would, so the shapes wrap once per
  // second at this rate. Shape 4 flips from +1 to -1 between 0.24 and 0.26.
  const Case cases[] = {{1, 0.25f, 1.0f},  {1, 0.75f, -1.0f}, {2, 0.5f, 0.0f},  {3, 0.75f, -0.5f},
                        {4, 0.24f, 1.0f},  {4, 0.26f, -1.0f}, {5, 0.25f, 1.0f}, {5, 0.5f, 0.0f},
                        {5, 0.75f, -1.0f}, {5, 1.125f, 0.5f}};
  for (const Case& c : cases) {
    setLfo(0, c.shape, 1.0f, 1.0f);
    EXPECT_NEAR(moduleSet.lfos[0].evaluate(c.time, 0.0f), c.expected, 1e-5f)
        << "shape " << c.shape << " at " << c.time;
  }
}

TEST_F(LfoTest, RateIsSquared) {
  // The rate 0.96 squared is 0.9216 Hz, so the time 0.25 / 0.9216 is a quarter cycle, where shape
  // 1 reaches 1.
  setLfo(0, 1, 0.96f, 1.0f);  // 0.9216 Hz
  EXPECT_NEAR(moduleSet.lfos[0].evaluate(0.25f / 0.9216f, 0.0f), 1.0f, 1e-5f);
}

TEST_F(LfoTest, Combination) {
  struct Case {
    int shape;
    int combination;
    float previous;
    float expected;
  };
  // At rate 0 and time 0 each shape gives its rate-zero value from the test above (shape 3 gives
  // +1, shape 2 gives -1) before it is combined with previous.
  const Case cases[] = {
      {3, 0, 0.7f, 1.0f},    // no combination: own output
      {3, 1, 0.5f, 1.0f},    // add saturates at +1
      {2, 1, -0.5f, -1.0f},  // and at -1
      {3, 2, -0.5f, -0.5f},  // multiply
      {0, 1, 0.7f, 0.0f},    // an LFO that is off passes nothing on
      {7, 1, 0.7f, 0.7f},    // table shapes read zeros: add passes the previous output
      {7, 1, 1.5f, 1.0f},    // clamped
      {7, 2, 0.7f, 0.0f},    // multiply by zero
  };
  for (const Case& c : cases) {
    setLfo(1, c.shape, 0.0f, 1.0f, c.combination);
    EXPECT_EQ(moduleSet.lfos[1].evaluate(0.0f, c.previous), c.expected)
        << "shape " << c.shape << " combination " << c.combination;
  }
}

TEST_F(LfoTest, VoiceChainsTheFourLfosInOrder) {
  setLfo(0, 3, 0.0f, 1.0f);     // +1
  setLfo(1, 0, 0.0f, 1.0f, 1);  // off: 0, breaks the chain
  setLfo(2, 3, 0.0f, 0.5f, 1);  // 0.5 + 0
  setLfo(3, 2, 0.0f, 1.0f, 2);  // -1 x 0.5
  Voice voice;
  voice.moduleSet = &moduleSet;
  float left[256] = {}, right[256] = {};
  renderVoice(moduleSet, voice, StereoBuffer{left, right}, 44100);
  // After one 256-frame block each output holds the chained value; at rate 0 the block's time does
  // not matter.
  EXPECT_EQ(voice.state.lfoOutput[0], 1.0f);
  EXPECT_EQ(voice.state.lfoOutput[1], 0.0f);
  EXPECT_EQ(voice.state.lfoOutput[2], 0.5f);
  EXPECT_EQ(voice.state.lfoOutput[3], -0.5f);
}

TEST_F(LfoTest, VoiceEvaluatesAtTheTimeBeforeTheBlock) {
  setLfo(0, 2, 1.0f, 1.0f);  // rising saw at 1 Hz
  Voice voice;
  voice.moduleSet = &moduleSet;
  float left[256] = {}, right[256] = {};
  const float blockSeconds = 256.0f / 44100.0f;
  renderVoice(moduleSet, voice, StereoBuffer{left, right}, 44100);
  // The first block is evaluated at lfoTime 0, so the saw starts at -1. The stored time then moves
  // on by 256 / 44100 ≈ 0.0058 s, and the second block reads -1 + 2 × 0.0058 ≈ -0.988.
  EXPECT_EQ(voice.state.lfoOutput[0], -1.0f);
  EXPECT_EQ(voice.state.lfoTime[0], blockSeconds);
  renderVoice(moduleSet, voice, StereoBuffer{left, right}, 44100);
  EXPECT_NEAR(voice.state.lfoOutput[0], -1.0f + 2.0f * blockSeconds, 1e-5f);
}

}  // namespace
