#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "base/maths.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

Chain flangerChain(float speed, float depth, float feedback, bool stereo) {
  Chain chain;
  chain.settings.flangerOn = true;
  chain.settings.flanger = {speed, 0.8f, depth, feedback, stereo};
  return chain;
}

// Depth 0 fixes both delays at round(4.41) = 4 frames, whatever the sweep does:
// y[n] = x[n] - fb * y[n - 4].
TEST(Flanger, DepthZeroIsAFixedFourFrameComb) {
  for (bool stereo : {false, true}) {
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
  Chain chain = flangerChain(0.01f, 1.0f, 0.0f, true);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {{1.0000001f, 1.0f}, {3.0f, 1.0f}, {inf, 1.0f}, {-1.5f, -1.0f}, {-inf, -1.0f},
                        {0.25f, 0.25f}, {-0.75f, -0.75f}, {1e-40f, 0.0f}, {-1e-40f, 0.0f}, {-0.0f, 0.0f},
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
  Chain chain = flangerChain(0.0f, 1.0f, 0.5f, true);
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
  Chain chain = flangerChain(0.0f, 1.0f, 0.5f, false);
  chain.run();
  chain.state->flanger.framesSinceRateChange = INT32_MAX - 100;
  chain.run();
  EXPECT_EQ(chain.state->flanger.framesSinceRateChange, int64_t{INT32_MAX} - 100 + kFrames);
}

// Mono mode gives both channels one delay; stereo mode sweeps the right channel with
// its own phase, so equal inputs come out different.
TEST(Flanger, StereoModeSweepsTheRightChannelApart) {
  for (bool stereo : {false, true}) {
    Chain chain = flangerChain(0.002f, 1.0f, 0.7f, stereo);
    Noise noise;
    std::vector<float> left(200 * kFrames);
    for (float& v : left) v = noise.next(0.5f);
    std::vector<float> right = left;
    process(chain, left, right);
    EXPECT_EQ(left == right, !stereo) << "stereo " << stereo;
    EXPECT_NE(chain.state->flanger.rightPhase == 0.0f, stereo);
  }
}

}  // namespace

namespace {

// The flanger written frame by frame as the formulas read, a cosine for every delay.
struct ReferenceFlanger {
  int32_t write = 0, n = 0, direction = 0;
  float s = 0.0f, leftPhase = 0.0f, rightPhase = 0.0f, lastRate = 0.0f;
  std::vector<float> leftLine = std::vector<float>(4096), rightLine = std::vector<float>(4096);

  static int32_t delay(float phase, float depth) {
    const auto c = static_cast<float>(std::cos(static_cast<double>(phase)));
    return static_cast<int32_t>(std::nearbyint(4.41f + (264.6f * depth) * (1.0f - c)));
  }
  static float comb(float x, float feedback, float delayed) {
    const auto y = static_cast<float>(static_cast<double>(x) - static_cast<double>(feedback) * delayed);
    return maths::flush(std::fmin(std::fmax(y, -1.0f), 1.0f));
  }
  void run(float* left, float* right, float speed, float upper, float depth, float feedback, bool stereo) {
    const float step = speed * 25.6f, rateDivisor = 76.394371f * 44100.0f;
    for (int i = 0; i < kFrames; ++i) {
      if (direction == 0) {
        s = s + step;
        if (s > upper) s = 1.0f, direction = 1;
      } else {
        s = s - step;
        if (s < 0.0f) s = 0.01f, direction = 0;
      }
      const float v = s == 0.0f ? 1.0f : s;
      if (v != lastRate) {
        leftPhase = leftPhase + ((120.0f * v) * static_cast<float>(n)) / rateDivisor;
        if (stereo) rightPhase = rightPhase + ((120.0f * (1.0f - v)) * static_cast<float>(n)) / rateDivisor;
        n = 0;
        lastRate = v;
      }
      const float running = (v * static_cast<float>(n)) / rateDivisor;
      ++n;
      const int32_t dl = delay(leftPhase + running, depth);
      const int32_t dr = stereo ? delay(rightPhase + running, depth) : dl;
      left[i] = comb(left[i], feedback, leftLine[(write - dl) & 4095]);
      right[i] = comb(right[i], feedback, rightLine[(write - dr) & 4095]);
      leftLine[write] = left[i];
      rightLine[write] = right[i];
      write = (write + 1) & 4095;
    }
  }
};

// Bit for bit the same as the frame-by-frame formulas over long sweeps, in which the
// delays step through their whole range many times and each delay is reused from an
// earlier phase wherever that is provably exact.
TEST(Flanger, MatchesTheFrameByFrameFormulas) {
  struct Case {
    float speed, upper, depth, feedback;
    bool stereo;
  };
  const Case cases[] = {{0.01f, 0.9f, 0.4f, 0.4f, true},  {0.01f, 0.7f, 0.25f, 0.2f, false},
                        {0.0f, 0.8f, 1.0f, 0.6f, true},   {0.0004f, 1.0f, 1.0f, 0.9f, true},
                        {0.05f, 0.3f, 0.7f, 0.5f, false}, {0.002f, 0.5f, 0.013f, 0.3f, true},
                        {0.01f, 0.9f, -0.005f, 0.4f, true}};  // delays of 2 to 4 frames
  for (const Case& c : cases) {
    Chain chain;
    chain.settings.flangerOn = true;
    chain.settings.flanger = {c.speed, c.upper, c.depth, c.feedback, c.stereo};
    const float speed = c.speed, upper = c.upper, depth = c.depth, feedback = c.feedback;
    ReferenceFlanger reference;
    Noise noise(3);
    for (int block = 0; block < 1500; ++block) {
      float left[kFrames], right[kFrames];
      for (int i = 0; i < kFrames; ++i) {
        left[i] = chain.left[i] = noise.next(0.8f);
        right[i] = chain.right[i] = noise.next(0.8f);
      }
      chain.run();
      reference.run(left, right, speed, upper, depth, feedback, c.stereo);
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(chain.left[i], left[i]) << "speed " << c.speed << " block " << block << " frame " << i;
        ASSERT_EQ(chain.right[i], right[i]) << "speed " << c.speed << " block " << block << " frame " << i;
      }
    }
  }
}

}  // namespace
