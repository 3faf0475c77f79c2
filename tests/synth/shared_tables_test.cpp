/*
 * Checks the tables buildSharedTables fills: a phase table and then a noise table drawn from one
 * 15-bit random stream, which ReferenceRandom replays for bit-exact comparison, plus square-root,
 * sine, note frequency and zeroed wavetable tables.
 */
#include "synth/shared_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The generator as a reference: same recurrence, own seed.
struct ReferenceRandom {
  uint32_t seed = 1;
  uint32_t next() {
    seed = seed * 214013u + 2531011u;
    // Keeps bits 16 to 30 of the state, so each output lies in 0 to 32767.
    return (seed >> 16) & 0x7FFFu;
  }
};

void buildAll() { buildSharedTables(); }

bool isSubnormalOrZero(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // All exponent bits zero means a zero or a subnormal, of either sign.
  return (bits & 0x7F800000u) == 0;
}

}  // namespace

TEST(SharedTables, RandomStreamFeedsPhasesFirstThenNoise) {
  buildAll();
  ReferenceRandom random;
  EXPECT_EQ(random.next(), 41u);
  EXPECT_EQ(random.next(), 18467u);
  EXPECT_EQ(random.next(), 6334u);

  random = ReferenceRandom{};
  for (int i = 0; i < kRandomPhaseTableSize; ++i) {
    // Dividing by 32768 keeps each phase below 2 pi, since the largest output is 32767.
    const float expected = static_cast<float>(random.next() / 32768.0 * 6.2831854820251465);
    ASSERT_EQ(randomPhaseTable[i], expected) << i;
    ASSERT_GE(randomPhaseTable[i], 0.0f);
    ASSERT_LT(randomPhaseTable[i], 6.2831855f);
  }
  EXPECT_EQ(randomPhaseTable[0], static_cast<float>(41 / 32768.0 * 6.2831854820251465));

  // Outputs 65537.. go to the noise table.
  const double c = static_cast<float>(1.0 / 32767.0);
  float lowest = 0.0f, highest = 0.0f;
  for (int i = 0; i < kNoiseTableSize; ++i) {
    const double u = random.next() / 32768.0;
    // 6 × 10923 = 65538, so u = 0 gives -32766c, about -1, and u near 1 gives about 32770c, about
    // 1.0001.
    float expected = static_cast<float>((6.0 * u * 10923.0 - 32766.0) * c);
    if (isSubnormalOrZero(expected)) expected = 0.0f;
    ASSERT_EQ(noiseTable[i], expected) << i;
    ASSERT_TRUE(noiseTable[i] == 0.0f || !isSubnormalOrZero(noiseTable[i]));
    ASSERT_FALSE(std::signbit(noiseTable[i]) && noiseTable[i] == 0.0f) << "flushed entries are +0";
    lowest = std::min(lowest, noiseTable[i]);
    highest = std::max(highest, noiseTable[i]);
  }
  EXPECT_NEAR(lowest, -1.0f, 0.001f);
  EXPECT_NEAR(highest, 1.0f, 0.001f);
}

TEST(SharedTables, BuildingTwiceChangesNothing) {
  buildAll();
  const float phase = randomPhaseTable[12345];
  const float noise = noiseTable[54321];
  // A rebuild must not carry the stream on from the first build.
  buildSharedTables();
  EXPECT_EQ(randomPhaseTable[12345], phase);
  EXPECT_EQ(noiseTable[54321], noise);
}

TEST(SharedTables, FixedPoints) {
  buildAll();
  EXPECT_EQ(sqrtTable[0], 0.0f);
  EXPECT_FLOAT_EQ(sqrtTable[65535], 1.0f);
  EXPECT_NEAR(sqrtTable[32768], std::sqrt(0.5f), 2e-5f);
  EXPECT_EQ(sineTable[0], 0.0f);
  EXPECT_FLOAT_EQ(sineTable[1024], 1.0f);
  // A quarter cycle spans 1024 entries, so 3072 is three quarters round, at -1.
  EXPECT_NEAR(sineTable[3072], -1.0f, 1e-6f);
  EXPECT_EQ(noteFrequencyTable[0], 16.35f);
  EXPECT_NEAR(noteFrequencyTable[57], 440.0f, 0.1f);
  // Entries twelve apart are one octave apart.
  EXPECT_NEAR(noteFrequencyTable[69] / noteFrequencyTable[57], 2.0f, 1e-5f);
  for (int slot : {0, 1, 63, 64, 511}) {
    const float* table = wavetableSlot(slot);
    for (int i = 0; i < kWavetableSlotSize; ++i) ASSERT_EQ(table[i], 0.0f);
  }
}
