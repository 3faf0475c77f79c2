#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "dsp/maths.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

constexpr int kSpeed = 245, kUpper = 246, kDepth = 247, kFeedback = 248, kStereo = 258;

Chain flangerChain(float speed, float depth, float feedback, float stereo) {
  Chain chain;
  chain.set({{kFlangerOn, 1}, {kSpeed, speed}, {kUpper, 0.8f}, {kDepth, depth}, {kFeedback, feedback},
             {kStereo, stereo}});
  return chain;
}

// Depth 0 fixes both delays at round(4.41) = 4 frames, whatever the sweep does:
// y[n] = x[n] - fb * y[n - 4].
TEST(Flanger, DepthZeroIsAFixedFourFrameComb) {
  for (float stereo : {0.0f, 1.0f}) {
    Chain chain = flangerChain(0.3f, 0.0f, 0.5f, stereo);
    std::vector<float> left(2 * kFrames), right(2 * kFrames);
    left[0] = 0.5f;
    right[1] = -1.0f;
    std::vector<float> expectedLeft = left, expectedRight = right;
    for (int n = 4; n < 2 * kFrames; ++n) {
      expectedLeft[n] = maths::flush(expectedLeft[n] - 0.5f * expectedLeft[n - 4]);
      expectedRight[n] = maths::flush(expectedRight[n] - 0.5f * expectedRight[n - 4]);
    }
    process(chain, left, right);
    EXPECT_EQ(left, expectedLeft) << "stereo " << stereo;
    EXPECT_EQ(right, expectedRight) << "stereo " << stereo;
  }
}

// With feedback 0 the output is the input clamped to -1..1, subnormals flushed; a NaN
// becomes 0, so that it cannot stay in the delay line.
TEST(Flanger, FeedbackZeroClampsTheInput) {
  Chain chain = flangerChain(0.01f, 1.0f, 0.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {{1.0000001f, 1.0f}, {3.0f, 1.0f}, {inf, 1.0f}, {-1.5f, -1.0f}, {-inf, -1.0f},
                        {0.25f, 0.25f}, {-0.75f, -0.75f}, {1e-40f, 0.0f}, {-1e-40f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (std::size_t i = 0; i < std::size(cases); ++i) chain.left[i] = chain.right[i] = cases[i].in;
  chain.run();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(chain.left[i], cases[i].out) << "input " << cases[i].in;
    EXPECT_EQ(chain.right[i], cases[i].out) << "input " << cases[i].in;
    EXPECT_FALSE(std::signbit(chain.left[i]) && chain.left[i] == 0.0f) << "flushed to +0";
  }
}

// Speed 0: the sweep stays at 0, the rate factor at 1, the first frame takes v* = 1
// with n = 0 (no catch-up), and from then on only the running term grows, n by one
// per frame: the phase itself never moves.
TEST(Flanger, SweepSpeedZeroOnlyGrowsTheRunningTerm) {
  Chain chain = flangerChain(0.0f, 1.0f, 0.5f, 1.0f);
  for (int block = 0; block < 10; ++block) chain.run();
  const FlangerState& state = chain.state->flanger;
  EXPECT_EQ(state.sweep, 0.0f);
  EXPECT_EQ(state.lastRate, 1.0f);
  EXPECT_EQ(state.leftPhase, 0.0f);
  EXPECT_EQ(state.rightPhase, 0.0f);
  EXPECT_EQ(state.framesSinceRateChange, 10 * kFrames);
}

// The frame counter keeps counting past 2^31 frames (13.5 hours at an unchanged
// rate) instead of wrapping negative.
TEST(Flanger, FrameCounterDoesNotWrapAfterHours) {
  Chain chain = flangerChain(0.0f, 1.0f, 0.5f, 0.0f);
  chain.run();
  chain.state->flanger.framesSinceRateChange = INT32_MAX - 100;
  chain.run();
  EXPECT_EQ(chain.state->flanger.framesSinceRateChange, int64_t{INT32_MAX} - 100 + kFrames);
}

// Mono mode gives both channels one delay; stereo mode sweeps the right channel with
// its own phase, so equal inputs come out different.
TEST(Flanger, StereoModeSweepsTheRightChannelApart) {
  for (float stereo : {0.0f, 1.0f}) {
    Chain chain = flangerChain(0.002f, 1.0f, 0.7f, stereo);
    Noise noise;
    std::vector<float> left(200 * kFrames);
    for (float& v : left) v = noise.next(0.5f);
    std::vector<float> right = left;
    process(chain, left, right);
    EXPECT_EQ(left == right, stereo == 0.0f) << "stereo " << stereo;
    EXPECT_NE(chain.state->flanger.rightPhase == 0.0f, stereo != 0.0f);
  }
}

}  // namespace
