#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/maths.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

constexpr float kClip = 0.1f, kTanh = 0.3f, kSine = 0.6f, kTable = 0.9f;

Chain distortionChain(float mode, float drive, float resolution, float hold) {
  Chain chain;
  chain.settings.distortionOn = true;
  chain.settings.distortion = {mode, drive, resolution, hold};
  return chain;
}

// Runs one block of the given left input (right = -left) and returns the left output.
std::vector<float> runBlock(Chain& chain, const std::vector<float>& input) {
  for (int n = 0; n < kFrames; ++n) chain.left[n] = input[n], chain.right[n] = -input[n];
  chain.run();
  return std::vector<float>(chain.left, chain.left + kFrames);
}

std::vector<float> noiseBlock(float amplitude, uint32_t seed = 7) {
  Noise noise(seed);
  std::vector<float> block(kFrames);
  for (float& v : block) v = noise.next(amplitude);
  return block;
}

// Resolution 0 quantises to steps of 1/2 in the three held modes.
TEST(Distortion, ResolutionZeroGivesMultiplesOfOneHalf) {
  for (float mode : {kClip, kTanh, kSine}) {
    Chain chain = distortionChain(mode, 0.3f, 0.0f, 1.0f);
    for (int block = 0; block < 4; ++block) {
      const std::vector<float> out = runBlock(chain, noiseBlock(1.5f, block + 1));
      for (int n = 0; n < kFrames; ++n) {
        EXPECT_EQ(out[n] * 2.0f, std::nearbyint(out[n] * 2.0f)) << "mode " << mode << " frame " << n;
        EXPECT_LE(std::fabs(out[n]), 1.0f);
        EXPECT_EQ(chain.right[n], -out[n]);
      }
    }
  }
}

// The hold limit F = 39 - 39 * hold: a new value is taken when the frame counter
// reaches F (as a real number), so every ceil(F) + 1 frames.
TEST(Distortion, HoldTakesANewValueEveryCeilLimitPlusOneFrames) {
  struct Case {
    float hold;
    int firstTake, period;
  };
  for (const Case& c : {Case{0.0f, 39, 40}, Case{0.5f, 20, 21}, Case{1.0f, 0, 1}}) {
    // Resolution 1 (steps of 2^-24) and drive 0 (gain 1) leave a slow ramp intact.
    Chain chain = distortionChain(kClip, 0.0f, 1.0f, c.hold);
    std::vector<float> out;
    for (int block = 0; block < 3; ++block) {
      std::vector<float> ramp(kFrames);
      for (int n = 0; n < kFrames; ++n) ramp[n] = static_cast<float>(block * kFrames + n + 1) / 2048.0f;
      const std::vector<float> part = runBlock(chain, ramp);
      out.insert(out.end(), part.begin(), part.end());
    }
    for (int n = 0; n < static_cast<int>(out.size()); ++n) {
      const int taken = n < c.firstTake ? -1 : c.firstTake + (n - c.firstTake) / c.period * c.period;
      const float expected = taken < 0 ? 0.0f : static_cast<float>(taken + 1) / 2048.0f;
      ASSERT_EQ(out[n], expected) << "hold " << c.hold << " frame " << n;
    }
  }
}

// The mode value selects clip below 0.25, tanh below 0.5, sine below 0.75, the table
// from 0.75 on: each boundary value belongs to the mode above it.
TEST(Distortion, ModeThresholdsBelongToTheModeAbove) {
  // Input 0.5 with gain 3 gives 1.5: clipped to 1, tanh 0.905, sine 0.997, table 1.22.
  const std::vector<float> input(kFrames, 0.5f);
  auto outputFor = [&](float mode) {
    Chain chain = distortionChain(mode, 0.125f, 0.5f, 1.0f);
    return runBlock(chain, input);
  };
  struct Case {
    float mode, sameAs;
  };
  for (const Case& c : {Case{0.0f, kClip}, Case{0.2499f, kClip}, Case{0.25f, kTanh}, Case{0.4999f, kTanh},
                        Case{0.5f, kSine}, Case{0.7499f, kSine}, Case{0.75f, kTable}, Case{1.0f, kTable}}) {
    EXPECT_EQ(outputFor(c.mode), outputFor(c.sameAs)) << "mode " << c.mode;
  }
  const float modes[] = {kClip, kTanh, kSine, kTable};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(outputFor(modes[i])[0], outputFor(modes[j])[0]);
  }
}

// Resolution 1 makes the table exponent 0: a sign function, except that magnitudes
// below half a table step read entry 0, which is 0.
TEST(Distortion, TableModeAtResolutionOneGivesSigns) {
  Chain chain = distortionChain(kTable, 0.7f, 1.0f, 0.0f);
  struct Case {
    float in, out;
  };
  const Case cases[] = {{0.9f, 1},  {-0.9f, -1}, {1e-3f, 1},  {-1e-3f, -1},
                        {0.0f, 0},  {-0.0f, 0},  {1e-6f, 0},  {-1e-6f, 0}};
  std::vector<float> input(kFrames, 0.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) input[i] = cases[i].in;
  const std::vector<float> out = runBlock(chain, input);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
}

// Magnitudes from 32767.5/32768 up read the last entry; NaN has sign 0.
TEST(Distortion, TableInputsOutOfRangeReadTheLastEntry) {
  // Resolution 0 and drive 0: exponent 1, gain 1, so entry i is i/32768.
  Chain chain = distortionChain(kTable, 0.0f, 0.0f, 0.0f);
  const float last = 32767.0f / 32768.0f;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {{32767.25f / 32768.0f, last},
                        {32767.5f / 32768.0f, last},
                        {1.0f, last},
                        {-1.0f, -last},
                        {5.0f, last},
                        {-1e30f, -last},
                        {inf, last},
                        {-inf, -last},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {0.5f, 0.5f}};
  std::vector<float> input(kFrames, 0.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) input[i] = cases[i].in;
  const std::vector<float> out = runBlock(chain, input);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
}

// The first run builds the table whatever the mode; later runs rebuild it when the
// drive or the resolution changes.
TEST(Distortion, TableFollowsDriveAndResolution) {
  Chain chain = distortionChain(kClip, 0.0f, 0.0f, 0.0f);
  const std::vector<float> quarter(kFrames, 0.25f);
  runBlock(chain, quarter);
  chain.settings.distortion.mode = kTable;
  EXPECT_EQ(runBlock(chain, quarter)[0], 0.25f);  // built by the clip-mode run
  chain.settings.distortion.drive = 0.0625f;  // gain 2
  EXPECT_EQ(runBlock(chain, quarter)[0], 0.5f);
  chain.settings.distortion.resolution = 0.5f;  // exponent 0.5: sqrt(2 * 0.25)
  EXPECT_FLOAT_EQ(runBlock(chain, quarter)[0], std::sqrt(0.5f));
}

// Table mode, sample by sample against the plain formula: sign(x) * table[rne(32768 |x|)]
// with table[i] = (i/32768)^g * l^g. Resolution 0 (g = 1) gives a table whose entries
// are computed from the index; the others are read. Inputs include rounding ties,
// the range limit, zeros, infinities, NaN and subnormals.
TEST(Distortion, TableModeMatchesThePlainFormula) {
  struct Case {
    float drive, resolution;
  };
  for (const Case& c : {Case{0.0f, 0.0f}, Case{0.4f, 0.0f}, Case{1.0f, 0.0f}, Case{0.4f, 0.6f}, Case{0.9f, 0.3f}}) {
    Chain chain = distortionChain(kTable, c.drive, c.resolution, 1.0f);
    const float g = 1.0f - c.resolution;
    const float l = 1.0f + 16.0f * c.drive;
    std::vector<float> input = noiseBlock(1.2f);
    const float edges[] = {0.5f / 32768.0f, 1.5f / 32768.0f, 2.5f / 32768.0f, -1000.5f / 32768.0f,
                           32767.4f / 32768.0f, 32767.5f / 32768.0f, 0.0f, -0.0f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f, 2.0f};
    std::copy(std::begin(edges), std::end(edges), input.begin() + 10);
    const std::vector<float> out = runBlock(chain, input);
    for (int n = 0; n < kFrames; ++n) {
      const float x = input[n];
      const float a = 32768.0f * std::fabs(x);
      const int32_t index = a < 32767.5f ? static_cast<int32_t>(std::nearbyint(a)) : 32767;
      const auto entry = static_cast<float>(maths::power(index / 32768.0, g) * maths::power(l, g));
      const float expected = x > 0.0f ? entry : (x < 0.0f ? -entry : 0.0f);
      ASSERT_EQ(std::signbit(out[n]), std::signbit(expected)) << "drive " << c.drive << " input " << x;
      ASSERT_EQ(out[n], expected) << "drive " << c.drive << " resolution " << c.resolution << " input " << x;
      ASSERT_EQ(chain.right[n], x == x ? -expected : 0.0f);
    }
  }
}

// Every entry of the waveshaper table against its definition, float((i/32768)^g x
// l^g) with the extended-precision power, for exponents and drives across their
// ranges (the build takes a double-precision shortcut where it provably rounds the same).
TEST(Distortion, EveryTableEntryEqualsTheExtendedPrecisionDefinition) {
  auto distortion = std::make_unique<Distortion>();
  for (float resolution : {0.0f, 0.15f, 0.3f, 0.5f, 0.77f, 0.99f, 1.0f}) {
    for (float driveValue : {0.0f, 0.06f, 0.11f, 0.19f, 0.29f, 0.5f, 1.0f}) {
      const float g = 1.0f - resolution;
      const float l = 1.0f + 16.0f * driveValue;
      distortion->buildTable(g, l);
      const double scale = maths::power(l, g);
      for (int32_t i = 0; i < Distortion::kTableSize; ++i)
        ASSERT_EQ(distortion->table[i], static_cast<float>(maths::power(i / 32768.0, g) * scale))
            << "entry " << i << " exponent " << g << " drive " << l;
    }
  }
}

}  // namespace
