#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "song/sequencer_clock.h"

using sequencer_clock::clockFromFrames;

namespace {

// clock = rne(frames × (double)0.022727273f), the product exact in double (below 2^31 frames).
uint64_t doubleClock(int64_t frames) {
  return static_cast<uint32_t>(std::nearbyint(static_cast<double>(frames) * static_cast<double>(0.022727273f)));
}

// The same in 80-bit extended precision, exact for frames below 2^42.
uint64_t extendedClock(int64_t frames) {
  return static_cast<uint64_t>(std::nearbyintl(static_cast<long double>(frames) * static_cast<long double>(0.022727273f)));
}

}  // namespace

TEST(SequencerClock, FactorIsTheSinglePrecisionOneOverFortyFour) {
  EXPECT_EQ(static_cast<double>(0.022727273f),
            std::ldexp(static_cast<double>(sequencer_clock::kFactorNumerator), -sequencer_clock::kFactorShift));
}

TEST(SequencerClock, MatchesTheDoubleProductBelowTwoToThe31Frames) {
  for (int64_t frames = 0; frames < 2000000; frames += 100) ASSERT_EQ(clockFromFrames(frames), doubleClock(frames)) << frames;
  for (int64_t frames = 0; frames < (int64_t{1} << 31); frames += 100 * 7919)
    ASSERT_EQ(clockFromFrames(frames), doubleClock(frames)) << frames;
}

TEST(SequencerClock, ExactValuesIncludingTiesAndLongRuns) {
  if (sizeof(long double) <= sizeof(double)) GTEST_SKIP() << "needs an extended long double";
  struct Case {
    int64_t frames;
    uint64_t clock;
  };
  const Case cases[] = {
      {0, 0},
      {100, 2},                        // 2.27
      {200, 5},                        // 4.55
      {1677721600, 38130038},          // 38130037.5: a tie (10.5 h), even neighbour above
      {5033164800, 114390112},         // 114390112.5: a tie, even neighbour below
      {2147483648, 48806448},          // 2^31 frames, where a 32-bit counter would wrap (13.5 h)
      {2147483748, 48806450},
      {114307200000, 2597890987},      // 30 days
      {188978559024, 4294967379},      // beyond 2^32 clock units (about 49.6 days)
      {int64_t{1} << 41, 49977802752}, // 1.6 years
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clockFromFrames(c.frames), c.clock) << c.frames;
    EXPECT_EQ(extendedClock(c.frames), c.clock) << c.frames;
    if (c.frames < (int64_t{1} << 31)) {
      EXPECT_EQ(doubleClock(c.frames), c.clock) << c.frames;
    }
  }
  // Across 30 days, every frame count in a sweep agrees with the extended product.
  for (int64_t frames = 2147483600; frames < 114307200000; frames += 100 * 104729)
    ASSERT_EQ(clockFromFrames(frames), extendedClock(frames)) << frames;
}
