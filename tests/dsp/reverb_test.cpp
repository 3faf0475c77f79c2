#include <gtest/gtest.h>

#include "effect_fixture.h"

using namespace effect_test;

namespace {

constexpr int kRoom = 225, kDamping = 226, kWet = 227, kDry = 228, kWidth = 229;

Chain reverbChain(float wet, float dry, float width) {
  Chain chain;
  chain.set({{kReverbOn, 1}, {kRoom, 0.5f}, {kDamping, 0.5f}, {kWet, wet}, {kDry, dry}, {kWidth, width}});
  return chain;
}

int firstNonZero(const std::vector<float>& signal) {
  for (std::size_t n = 0; n < signal.size(); ++n) {
    if (signal[n] != 0.0f) return static_cast<int>(n);
  }
  return -1;
}

// Wet 0 leaves only the dry path: dry 0.5 (gain 1) is the identity, dry 0 silence,
// while the combs keep filling their lines.
TEST(Reverb, DryPathOnly) {
  for (float dry : {0.5f, 0.0f}) {
    Chain chain = reverbChain(0.0f, dry, 0.5f);
    Noise noise;
    std::vector<float> left(16 * kFrames), right(left.size());
    for (std::size_t n = 0; n < left.size(); ++n) left[n] = noise.next(1.0f), right[n] = noise.next(1.0f);
    std::vector<float> outLeft = left, outRight = right;
    process(chain, outLeft, outRight);
    if (dry == 0.5f) {
      EXPECT_EQ(outLeft, left);
      EXPECT_EQ(outRight, right);
    } else {
      EXPECT_EQ(outLeft, std::vector<float>(left.size(), 0.0f));
      EXPECT_EQ(outRight, std::vector<float>(left.size(), 0.0f));
    }
    float stored = 0.0f;
    for (float v : chain.state->reverb.lines) stored = std::max(stored, std::fabs(v));
    EXPECT_GT(stored, 0.0f) << "dry " << dry;
  }
}

// An impulse reaches the output after the shortest comb of each channel (1116 frames
// left, 1139 right). Width 1 keeps the channels apart; width 0 feeds both outputs the
// same mix of the two tanks.
TEST(Reverb, WidthSetsTheCrossFeed) {
  struct Case {
    float width;
    int leftOnset, rightOnset;
  };
  for (const Case& c : {Case{1.0f, 1116, 1139}, Case{0.0f, 1116, 1116}, Case{0.5f, 1116, 1116}}) {
    Chain chain = reverbChain(1.0f / 3.0f, 0.0f, c.width);
    std::vector<float> left(24 * kFrames), right(left.size());
    left[0] = 1.0f;
    process(chain, left, right);
    EXPECT_EQ(firstNonZero(left), c.leftOnset) << "width " << c.width;
    EXPECT_EQ(firstNonZero(right), c.rightOnset) << "width " << c.width;
    EXPECT_EQ(left == right, c.width == 0.0f) << "width " << c.width;
  }
}

// The tanks are fed with the mono sum: an impulse on either input gives the same output.
TEST(Reverb, InputIsTheMonoSum) {
  std::vector<float> outputs[2][2];
  for (int side = 0; side < 2; ++side) {
    Chain chain = reverbChain(0.5f, 0.0f, 0.7f);
    std::vector<float> left(16 * kFrames), right(left.size());
    (side == 0 ? left : right)[0] = 1.0f;
    process(chain, left, right);
    outputs[side][0] = left;
    outputs[side][1] = right;
  }
  EXPECT_EQ(outputs[0][0], outputs[1][0]);
  EXPECT_EQ(outputs[0][1], outputs[1][1]);
  EXPECT_NE(firstNonZero(outputs[0][1]), -1);
}

}  // namespace
