#include <gtest/gtest.h>

#include "base/maths.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

Chain delayChain(int32_t leftMs, int32_t rightMs, float feedback) {
  Chain chain;
  chain.settings.delayOn = true;
  chain.settings.delay = {leftMs, rightMs, feedback};
  return chain;
}

TEST(Delay, FeedbackZeroPassesTheInput) {
  for (int32_t ms : {0, 1, 250}) {
    Chain chain = delayChain(ms, 1000 - ms, 0.0f);
    Noise noise;
    std::vector<float> left(8 * kFrames), right(8 * kFrames);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = noise.next(1.0f), right[i] = noise.next(1.0f);
    std::vector<float> outLeft = left, outRight = right;
    process(chain, outLeft, outRight);
    EXPECT_EQ(outLeft, left) << ms << " ms";
    EXPECT_EQ(outRight, right) << ms << " ms";
  }
}

// An impulse at frame 0 comes back first L - 1 frames later, then every L frames,
// with gains fb, fb^2, ... until
// they would turn subnormal; L = time * 44100 / 1000 truncated, per channel.
TEST(Delay, EchoesArriveAtEachChannelsOwnSpacing) {
  struct Case {
    int32_t leftMs, rightMs;
    int leftSpacing, rightSpacing;
  };
  for (const Case& c : {Case{1, 2, 44, 88}, Case{10, 3, 441, 132}, Case{1000, 23, 44100, 1014}}) {
    Chain chain = delayChain(c.leftMs, c.rightMs, 0.5f);
    std::vector<float> left(2 * 44100 / kFrames * kFrames + kFrames), right(left.size());
    left[0] = right[0] = 1.0f;
    process(chain, left, right);
    for (auto [signal, spacing] : {std::pair{&left, c.leftSpacing}, std::pair{&right, c.rightSpacing}}) {
      std::vector<float> expected(signal->size());
      expected[0] = 1.0f;
      float gain = 0.5f;
      for (std::size_t n = spacing - 1; n < expected.size(); n += spacing, gain *= 0.5f) {
        expected[n] = maths::flush(gain);  // the line flushes what would turn subnormal
      }
      EXPECT_EQ(*signal, expected) << c.leftMs << "/" << c.rightMs << " ms, spacing " << spacing;
    }
  }
}

// At 0 ms both positions settle on 0 after the first frame: a one-pole recursion
// line = (line + x) * fb, y = x + line. A constant 1 with fb 0.5 converges to 2.
TEST(Delay, ZeroTimeIsAOnePoleRecursion) {
  Chain chain = delayChain(0, 0, 0.5f);
  std::vector<float> left(kFrames, 1.0f), right(kFrames, -1.0f);
  process(chain, left, right);
  EXPECT_EQ(left[0], 1.0f);  // the very first frame reads the untouched line[1]
  EXPECT_EQ(left[1], 1.75f);
  EXPECT_EQ(left[2], 1.875f);
  EXPECT_EQ(left[kFrames - 1], 2.0f);
  EXPECT_EQ(right[kFrames - 1], -2.0f);
}

// The delay written frame by frame as the formulas read, one channel.
struct ReferenceDelay {
  std::vector<float> line = std::vector<float>(4 * 44100);
  uint32_t w = 0, r = 1;
  void run(float* signal, uint32_t length, float feedback) {
    for (int n = 0; n < kFrames; ++n) {
      const float x = signal[n];
      line[w] = maths::flush((line[w] + x) * feedback);
      signal[n] = x + line[r];
      if (++w >= length) w = 0;
      if (++r >= length) r = 0;
    }
  }
};

// Bit for bit the same as the frame-by-frame formulas while the times jump between
// blocks: shortened lengths leave positions past the end or both on 0; lengthened ones
// can leave the read position far behind the write position (13 ms is 573 frames, and
// after 47 blocks the read position has wrapped to 0 while the write position is 572).
TEST(Delay, MatchesTheFrameByFrameFormulasAcrossTimeChanges) {
  const int32_t times[] = {0, 1, 2, 13, 40, 300, 1000, 11};
  Chain chain = delayChain(300, 300, 0.7f);
  ReferenceDelay left, right;
  Noise noise(5);
  uint32_t pick = 12345;
  for (int block = 0; block < 600; ++block) {
    pick = pick * 1664525u + 1013904223u;
    const int32_t leftMs = block < 47 ? 13 : (block < 100 ? 300 : times[(pick >> 8) % 8]);
    const int32_t rightMs = times[(pick >> 16) % 8];
    chain.settings.delay.leftTime = leftMs;
    chain.settings.delay.rightTime = rightMs;
    float expectedLeft[kFrames], expectedRight[kFrames];
    for (int n = 0; n < kFrames; ++n) {
      expectedLeft[n] = chain.left[n] = noise.next(0.5f);
      expectedRight[n] = chain.right[n] = noise.next(0.5f);
    }
    chain.run();
    const float feedback = chain.settings.delay.feedback;
    left.run(expectedLeft, static_cast<uint32_t>(leftMs) * 44100u / 1000u, feedback);
    right.run(expectedRight, static_cast<uint32_t>(rightMs) * 44100u / 1000u, feedback);
    for (int n = 0; n < kFrames; ++n) {
      ASSERT_EQ(chain.left[n], expectedLeft[n]) << "block " << block << " frame " << n << ", " << leftMs << " ms";
      ASSERT_EQ(chain.right[n], expectedRight[n]) << "block " << block << " frame " << n << ", " << rightMs << " ms";
    }
  }
}

}  // namespace
