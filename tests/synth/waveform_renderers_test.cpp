#include "synth/waveform_renderers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/lanes.h"
#include "base/maths.h"
#include "dsp/spectral_wavetable.h"
#include "synth/shared_tables.h"

namespace {

constexpr float kTwoPi = maths::kTwoPi;
constexpr float kPi = 3.1415927f;

class WaveformRenderersTest : public testing::Test {
 protected:
  void SetUp() override { buildSharedTables(); }

  // The clipped value of one sample at phase p, at level 1.
  static float valueAt(int32_t waveform, float p, float drive, WaveArgument argument = {}) {
    float out = 0.0f;
    LevelRamp ramp{1.0f, 0.0f};
    renderSegment(waveform, p, 0.0f, argument, 1, &out, false, ramp, drive);
    return out;
  }
};

TEST_F(WaveformRenderersTest, ValuesAtKeyPhases) {
  struct Case {
    int32_t waveform;
    float phase;
    float drive;
    float shapeAngle;
    float expected;
    float tolerance;
  };
  const Case cases[] = {
      {kWaveRisingSaw, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f},
      {kWaveRisingSaw, kPi, 1.0f, 0.0f, 0.0f, 1e-6f},
      {kWaveRisingSaw, kTwoPi - 0.01f, 1.0f, 0.0f, 1.0f - 0.01f / kPi, 1e-6f},
      {kWaveRisingSaw, 1.5f * kPi, 3.0f, 0.0f, 1.0f, 0.0f},  // 3 * 0.5 clips
      {kWaveFallingSaw, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},
      {kWaveFallingSaw, 0.5f * kPi, 1.0f, 0.0f, 0.5f, 1e-6f},
      {kWaveFallingSaw, 1.5f * kPi, 4.0f, 0.0f, -1.0f, 0.0f},
      {kWaveTriangle, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f},
      {kWaveTriangle, maths::kHalfPi, 1.0f, 0.0f, 1.0f, 0.0f},
      {kWaveTriangle, kPi, 1.0f, 0.0f, 0.0f, 1e-6f},
      {kWaveTriangle, 3.0f * maths::kHalfPi, 1.0f, 0.0f, -1.0f, 0.0f},
      {kWaveTriangle, 0.25f * kPi, 1.0f, 0.0f, 0.5f, 1e-6f},
      {kWavePulse, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f},
      {kWavePulse, 0.999f, 1.0f, 1.0f, 1.0f, 0.0f},
      {kWavePulse, 1.0f, 1.0f, 1.0f, -1.0f, 0.0f},
      {kWaveSine, maths::kHalfPi, 1.0f, 0.0f, 1.0f, 1e-6f},
      {kWaveSine, 1.5f * kPi, 1.0f, 0.0f, -1.0f, 1e-6f},
      {kWaveSine, 1.0f, 1.0f, 0.0f, std::sin(1.0f), 1e-3f},
      // Within half a table step below 2 pi the index is 4096: entry 0, the sine at 2 pi.
      {kWaveSine, kTwoPi - 0.0005f, 1.0f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "waveform " << c.waveform << " phase " << c.phase);
    EXPECT_NEAR(valueAt(c.waveform, c.phase, c.drive, {c.shapeAngle, nullptr}), c.expected, c.tolerance);
  }
}

TEST_F(WaveformRenderersTest, PulseIsExactlyPlusOrMinusOneWhateverTheDrive) {
  for (float drive : {1.0f, 2.5f, 10.0f}) {
    std::vector<float> out(200, 0.0f);
    float phase = 0.0f;
    LevelRamp ramp{1.0f, 0.0f};
    renderSegment(kWavePulse, phase, kTwoPi / 201.0f, {0.3f * kTwoPi, nullptr}, 200, out.data(), false, ramp, drive);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(std::fabs(out[i]), 1.0f) << "drive " << drive << " sample " << i;
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[199], -1.0f);
  }
}

TEST_F(WaveformRenderersTest, SineAtDriveTenIsNearSquare) {
  constexpr int kCount = 1000;
  const float w = kTwoPi / (kCount + 1);
  std::vector<float> out(kCount, 0.0f);
  float phase = 0.0f;
  LevelRamp ramp{1.0f, 0.0f};
  renderSegment(kWaveSine, phase, w, {}, kCount, out.data(), false, ramp, 10.0f);
  int clipped = 0;
  for (int i = 0; i < kCount; ++i) {
    const float s = std::sin(static_cast<float>(i) * w);
    if (std::fabs(s) >= 0.101f) {
      ASSERT_EQ(out[i], s > 0 ? 1.0f : -1.0f) << i;
      ++clipped;
    } else if (std::fabs(s) <= 0.099f) {
      ASSERT_LT(std::fabs(out[i]), 1.0f) << i;
    }
  }
  EXPECT_GT(clipped, 0.9 * kCount);
}

// The level of sample i is the ramp before its increment; phase and ramp advance by count steps.
TEST_F(WaveformRenderersTest, SegmentAppliesRampAndAdvancesState) {
  float out[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  float phase = 0.25f;
  LevelRamp ramp{0.0f, 0.25f};
  renderSegment(kWavePulse, phase, 0.5f, {kTwoPi, nullptr}, 4, out, false, ramp, 1.0f);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.75f);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[3], 1.25f);
  EXPECT_EQ(phase, 2.25f);
  EXPECT_EQ(ramp.current, 1.0f);

  float product[3] = {2.0f, -4.0f, 8.0f};
  LevelRamp half{0.5f, 0.0f};
  phase = 0.0f;
  renderSegment(kWaveRisingSaw, phase, 0.0f, {}, 3, product, true, half, 1.0f);
  EXPECT_EQ(product[0], -1.0f);
  EXPECT_EQ(product[1], 2.0f);
  EXPECT_EQ(product[2], -4.0f);
}

// Depth 0: the phase steps by w as in mode 0, but the channel is multiplied.
TEST_F(WaveformRenderersTest, ModulatedWithDepthZeroStepsLikeSegmentButMultiplies) {
  const float w = kTwoPi / 300.0f;  // 256 samples stay within one cycle
  for (int32_t waveform = kWaveSine; waveform <= kWaveTriangle; ++waveform) {
    SCOPED_TRACE(waveform);
    const WaveArgument argument{2.0f, nullptr};
    std::vector<float> added(256, 0.0f), multiplied(256, 2.0f);
    float segmentPhase = 0.1f, modulatedPhase = 0.1f;
    LevelRamp a{0.0f, 1.0f / 256.0f}, b{0.0f, 1.0f / 256.0f};
    renderSegment(waveform, segmentPhase, w, argument, 256, added.data(), false, a, 1.5f);
    renderModulated(waveform, modulatedPhase, w, argument, 0.0f, 256, multiplied.data(), b, 1.5f);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(multiplied[i], 2.0f * added[i]) << i;
    EXPECT_EQ(modulatedPhase, segmentPhase);
    EXPECT_EQ(b.current, a.current);
  }
}

TEST_F(WaveformRenderersTest, ModulatedPhaseWrapsIntoOneCycle) {
  std::vector<float> out(256, 1.0f);
  float phase = 6.0f;
  LevelRamp ramp{1.0f, 0.0f};
  renderModulated(kWaveRisingSaw, phase, 0.1f, {}, 0.0f, 256, out.data(), ramp, 1.0f);
  // After wrapping, the saw restarts near -1.
  EXPECT_GT(out[2], 0.9f);
  EXPECT_LT(out[3], -0.9f);
  EXPECT_GE(phase, 0.0f);
  EXPECT_LT(phase, kTwoPi);
}

// A step below zero runs the phase backwards; table waveforms read a negative
// phase p at p + 2 pi.
TEST_F(WaveformRenderersTest, NegativePhaseReadsTablesOneCycleUp) {
  constexpr int kCount = 256;
  const float w = 0.01f;
  // Entry k holds k / 2^17, so every output reveals the index it read.
  std::vector<float> ramp(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) ramp[k] = static_cast<float>(k) / 131072.0f;

  std::vector<float> out(kCount, -1.0f);  // depth 2: step = w * (1 - 2) = -w
  float phase = 0.3f;
  LevelRamp level{1.0f, 0.0f};
  renderModulated(kWaveSpectral, phase, w, {0.0f, ramp.data()}, 2.0f, kCount, out.data(), level, 1.0f);

  float p = 0.3f;
  int negative = 0;
  for (int i = 0; i < kCount; ++i) {
    double q = p;
    if (p < 0.0f) q = std::fmod(static_cast<double>(p), static_cast<double>(kTwoPi)) + kTwoPi, ++negative;
    const long expectedIndex = std::lrint(q * (65536.0 / static_cast<double>(kTwoPi)));
    ASSERT_GE(expectedIndex, 0);
    ASSERT_LE(expectedIndex, 65536);
    ASSERT_EQ(-out[i] * 131072.0f, static_cast<float>(expectedIndex)) << i;
    p = static_cast<float>(std::fmod(static_cast<double>(p) - w, static_cast<double>(kTwoPi)));
  }
  EXPECT_GT(negative, 200);
  EXPECT_EQ(phase, p);
  EXPECT_LT(phase, 0.0f);
  EXPECT_GT(phase, -kTwoPi);

  // The sine follows the phase backwards through zero without a jump.
  std::vector<float> sine(kCount, -1.0f);
  phase = 0.3f;
  level = {1.0f, 0.0f};
  renderModulated(kWaveSine, phase, w, {}, 2.0f, kCount, sine.data(), level, 1.0f);
  p = 0.3f;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_NEAR(-sine[i], std::sin(p), 2e-3f) << i;
    p = static_cast<float>(std::fmod(static_cast<double>(p) - w, static_cast<double>(kTwoPi)));
  }
}

// The wavetable slots hold zeros: silence when adding, a zeroed channel when multiplying.
TEST_F(WaveformRenderersTest, WavetableSlotsRenderZeros) {
  for (int32_t waveform = kWaveSlotFirst; waveform <= kWaveSlotLast; ++waveform) {
    SCOPED_TRACE(waveform);
    const WaveArgument argument{0.0f, wavetableSlot(64 * (waveform - 6) + 5)};
    for (int mode = 0; mode < 3; ++mode) {
      std::vector<float> out(256, 0.5f);
      float phase = 0.0f;
      LevelRamp ramp{1.0f, 0.0f};
      if (mode == 2)
        renderModulated(waveform, phase, 0.02f, argument, 1.0f, 256, out.data(), ramp, 1.0f);
      else
        renderSegment(waveform, phase, 0.02f, argument, 256, out.data(), mode == 1, ramp, 1.0f);
      for (float v : out) ASSERT_EQ(v, mode == 0 ? 0.5f : 0.0f);
    }
  }
}

uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The lane widths this processor has: the four-lane (or plain) code, AVX2, AVX-512.
std::vector<int> availableWidths() {
  std::vector<int> widths;
  for (int width : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
    if (width <= lanes::processorWidth()) widths.push_back(width);
  }
  return widths;
}

// A segment at every lane width gives the same bits as the same samples rendered one
// call per sample by the one-at-a-time loop (long runs of samples may be computed
// several at a time). The cases cross binades of the phase and the level, step by
// amounts that fall exactly halfway between two floats (whose rounding then
// alternates), ramp through zero, start from -0, take NaN and infinite phases, steps
// and levels, and run lengths around the lane widths.
TEST_F(WaveformRenderersTest, LongSegmentsMatchSampleBySample) {
  struct Case {
    int32_t waveform;
    float phase, w;
    float level, increment;
    float drive;
    int32_t count;
  };
  const float halfway = 3.0f * std::ldexp(1.0f, -22);  // 1.5 float spacings in [4, 8)
  const float inf = INFINITY, nan = NAN;
  const Case cases[] = {
      {kWaveRisingSaw, 0.0f, 0.01f, 0.3f, 0.0f, 1.0f, 256},
      {kWaveFallingSaw, 1e-6f, 0.0231f, 0.0f, 1.0f / 256.0f, 1.3f, 253},
      {kWaveTriangle, 0.001f, 0.0137f, 0.75f, 1.5f * std::ldexp(1.0f, -24), 1.0f, 256},
      {kWavePulse, 4.0f, halfway, 0.001f, -0.0001f, 1.0f, 255},
      {kWaveRisingSaw, 0x1.000002p+2f, halfway, 0.3f, 0.0f, 1.0f, 64},  // from an odd multiple: u, then 2u
      {kWaveRisingSaw, 0.3f, 0.01f, 0x1.800002p-1f, 1.5f * std::ldexp(1.0f, -24), 1.0f, 64},  // the level so
      {kWaveSine, 0.5f, 0.02f, -0.0f, 0.0f, 3.0f, 256},
      {kWaveSpectral, 5.9f, 0.0015f, 1.0f, -1.0f / 256.0f, 1.0f, 250},
      {kWaveSlotFirst, 0.2f, 0.024f, 0.5f, 1e-3f, 2.0f, 256},
      {kWaveRisingSaw, 6.28f, 1e-9f, 0.2f, 0.0f, 1.0f, 256},  // the phase stands still
      {kWaveTriangle, 0.9f, 0.01f, 0.5f, 0.01f, 1.0f, 23},    // two groups and a part
      {kWaveRisingSaw, -0.0f, -0.0f, 0.3f, 0.001f, 1.0f, 19},  // a phase that stays -0
      // The last step crosses 0.5, where the spacing doubles and the step rounds anew.
      {kWaveRisingSaw, 0x1.d18bd6p-2f, 0x1.148fdap-9f, 0.5f, 0.0f, 1.0f, 22},
      // From a phase below the step up through every binade to 2 pi, as each cycle does.
      {kWaveFallingSaw, 3e-5f, 0.0491f, 0.25f, 2e-4f, 1.0f, 127},
      {kWaveSine, 1e-30f, 0.13f, 0.8f, -1e-3f, 1.0f, 48},
      // A phase step halfway between floats in every binade from 1 up: ties all the way.
      {kWavePulse, 1.0f, 0x1.8p-23f, 0.5f, 0x1.8p-25f, 1.0f, 256},
      // The level ramps through zero, and from zero (no binade to prove steps in).
      {kWaveTriangle, 0.1f, 0.02f, 0.01f, -0.0003f, 1.0f, 100},
      {kWaveRisingSaw, 0.1f, 0.02f, 0.0f, 0.0003f, 1.0f, 100},
      {kWaveRisingSaw, 0.1f, 0.02f, -0.0f, -0.0003f, 1.0f, 100},
      // Non-finite phases, steps and levels: the lanes give the loop's NaNs and infinities.
      {kWaveRisingSaw, nan, 0.01f, 0.5f, 0.0f, 1.0f, 40},
      {kWaveSine, nan, 0.01f, 0.5f, 1e-3f, 1.0f, 40},
      {kWaveTriangle, 1.0f, inf, 0.5f, 0.0f, 1.0f, 40},
      {kWaveSpectral, 0.5f, inf, 0.5f, 0.0f, 1.0f, 40},
      {kWaveSlotFirst, inf, 0.01f, 0.5f, 0.0f, 1.0f, 40},
      {kWavePulse, 1.0f, nan, 0.5f, 0.0f, 1.0f, 40},
      {kWaveFallingSaw, 1.0f, 0.01f, nan, 0.0f, 1.0f, 40},
      {kWaveRisingSaw, 1.0f, 0.01f, 0.5f, inf, 1.0f, 40},
      {kWaveRisingSaw, 1.0f, 0.01f, 3.4e38f, 3e37f, 1.0f, 40},  // the level overflows on the way
      // A step backwards, and a negative phase.
      {kWaveTriangle, 6.0f, -0.03f, 0.5f, 1e-3f, 1.0f, 199},
      {kWaveSpectral, -0.5f, 0.013f, 0.5f, 0.0f, 1.0f, 99},
      // Short and odd counts around the lane widths.
      {kWaveRisingSaw, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 1},
      {kWaveSine, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 2},
      {kWavePulse, 0.7f, 0.01f, 0.5f, 0.0f, 1.0f, 7},
      {kWaveTriangle, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 9},
      {kWaveSpectral, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 15},
      {kWaveSlotFirst, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 16},
      {kWaveFallingSaw, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 17},
      {kWaveRisingSaw, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 31},
      {kWaveSine, 0.7f, 0.01f, 0.5f, 1e-3f, 1.0f, 33},
      // From below 32 steps, where the first terms go one by one: just that many, one
      // more, and on through the binades; a step halfway between floats there.
      {kWaveRisingSaw, 0.001f, 0.05f, 0.5f, 1e-3f, 1.0f, 32},
      {kWaveTriangle, 0.001f, 0.05f, 0.5f, 1e-3f, 1.0f, 33},
      {kWavePulse, 0.0f, 0x1.8p-9f, 0.5f, 0.0f, 1.0f, 130},
      // Longer than the lanes render at once (256 samples): the sums go on across.
      {kWaveFallingSaw, 0.01f, 0.0003f, 0.2f, 1e-4f, 1.0f, 700},
      {kWaveSine, 3.0f, 0.0002f, 0.9f, -2e-3f, 1.0f, 513},
  };
  std::vector<float> table(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) table[k] = std::sin(static_cast<float>(k) * 1e-4f);
  for (const Case& c : cases) {
    for (bool multiply : {false, true}) {
      const WaveArgument argument{2.5f, c.waveform == kWaveSpectral ? table.data() : wavetableSlot(70)};
      // One sample more than the segment: it must stay untouched.
      std::vector<float> start(c.count + 1);
      for (int i = 0; i <= c.count; ++i) start[i] = 0.25f + 0.001f * static_cast<float>(i);
      std::vector<float> single = start;
      float singlePhase = c.phase;
      LevelRamp singleRamp{c.level, c.increment};
      {
        const lanes::WidthLimit plain(lanes::kPlain);
        for (int i = 0; i < c.count; ++i)
          renderSegment(c.waveform, singlePhase, c.w, argument, 1, &single[i], multiply, singleRamp, c.drive);
      }
      for (int width : availableWidths()) {
        SCOPED_TRACE(testing::Message() << "waveform " << c.waveform << " phase " << c.phase << " w " << c.w
                                        << " count " << c.count << " multiply " << multiply << " width " << width);
        const lanes::WidthLimit limit(width);
        std::vector<float> whole = start;
        float wholePhase = c.phase;
        LevelRamp wholeRamp{c.level, c.increment};
        renderSegment(c.waveform, wholePhase, c.w, argument, c.count, whole.data(), multiply, wholeRamp, c.drive);
        for (int i = 0; i <= c.count; ++i) ASSERT_EQ(bitsOf(whole[i]), bitsOf(single[i])) << i;
        EXPECT_EQ(bitsOf(wholePhase), bitsOf(singlePhase));
        EXPECT_EQ(bitsOf(wholeRamp.current), bitsOf(singleRamp.current));
      }
    }
  }
}

// A pass cut into cycles gives the same bits at every lane width, for steps from a
// cycle per sample to a cycle longer than the pass, ramps that are flat, of uniform
// steps, crossing a binade or zero, and the multiply mode's squared drives.
TEST_F(WaveformRenderersTest, CyclesMatchAtEveryWidth) {
  struct Case {
    float pl, w;
    float level, increment;
    float drive;
    int32_t count = 256;
  };
  const Case cases[] = {
      {0.0f, 0.0041f, 0.3f, 0.0f, 1.0f},        // one cycle longer than the pass
      {0.001f, 0.0313f, 0.3f, 1e-4f, 1.5f},     // about 200 samples a cycle
      {0.02f, 0.1309f, 0.49f, 1e-4f, 1.1f},     // 48, the level crossing 0.5
      {0.0f, 0.4488f, 0.0f, 1.0f / 256.0f, 2.0f},  // 14, the level from zero
      {3.0f, 1.9f, 0.2f, -0.002f, 1.0f},        // 3 to 4, the level through zero
      {0.5f, 6.2831855f, 0.7f, 0.0f, 1.0f},     // a cycle per sample
      {6.28f, 7.5f, 0.7f, 1e-3f, 1.0f},         // a step longer than a cycle
      {1e-7f, 0x1.8p-23f, 0.5f, 0.0f, 1.0f},    // ties in every binade, a pass within one cycle
      {0.1f, 0x1.8p-7f, 0.5f, 1e-4f, 1.2f},     // a step halfway between floats from [1, 2) up
      {5.0f, 0.0491f, 0.3f, 1e-4f, 1.1f, 700},  // cycles across the lanes' 256-sample chunks
      {0.2f, 0.0313f, 0.3f, -1e-4f, 1.5f, 37},  // a short run, its last cycle cut
      {0.2f, 0.0313f, 0.3f, 0.0f, 1.5f, 1},
      {6.0f, -0.05f, 0.3f, 1e-4f, 1.0f},        // a step backwards
      {NAN, 0.05f, 0.3f, 1e-4f, 1.0f},          // non-finite phases and steps
      {0.5f, NAN, 0.3f, 1e-4f, 1.0f},
      {INFINITY, 0.05f, 0.3f, 0.0f, 1.0f},
  };
  std::vector<float> table(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) table[k] = std::cos(static_cast<float>(k) * 3e-4f);
  for (int32_t waveform = kWaveSine; waveform <= kWaveSlotFirst; ++waveform) {
    const WaveArgument argument{2.0f, waveform == kWaveSpectral ? table.data() : wavetableSlot(71)};
    const WaveformRenderers& renderers = waveformRenderers(waveform);
    for (const Case& c : cases) {
      for (bool multiply : {false, true}) {
        const CycleRenderer render = multiply ? renderers.multiplyCycles : renderers.addCycles;
        std::vector<float> start(c.count + 1);
        for (int i = 0; i <= c.count; ++i) start[i] = 0.5f - 0.003f * static_cast<float>(i % 300);
        std::vector<float> reference = start;
        float referencePl = c.pl;
        LevelRamp referenceRamp{c.level, c.increment};
        {
          const lanes::WidthLimit plain(lanes::kPlain);
          render(referencePl, c.w, argument, c.count, reference.data(), referenceRamp, c.drive);
        }
        for (int width : availableWidths()) {
          SCOPED_TRACE(testing::Message() << "waveform " << waveform << " pl " << c.pl << " w " << c.w << " count "
                                          << c.count << " multiply " << multiply << " width " << width);
          const lanes::WidthLimit limit(width);
          std::vector<float> out = start;
          float pl = c.pl;
          LevelRamp ramp{c.level, c.increment};
          render(pl, c.w, argument, c.count, out.data(), ramp, c.drive);
          for (int i = 0; i <= c.count; ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(reference[i])) << i;
          EXPECT_EQ(bitsOf(pl), bitsOf(referencePl));
          EXPECT_EQ(bitsOf(ramp.current), bitsOf(referenceRamp.current));
        }
      }
    }
  }
}

// A stereo pair's pass gives each channel the bits of the cycle renderer on that channel
// alone, at every lane width: the same phases, steps and drives, ramps that differ by
// channel (flat against rising, crossing a binade, through zero), runs across chunks.
#if WAVE_LANES_WIDE  // the other builds render one channel at a time
TEST_F(WaveformRenderersTest, PairCyclesMatchEachChannel) {
  struct Case {
    float pl, w, drive;
    LevelRamp left, right;
    int32_t count = 256;
  };
  const Case cases[] = {
      {0.001f, 0.0313f, 1.5f, {0.3f, 0.0f}, {0.2f, 1e-4f}},
      {0.02f, 0.1309f, 1.1f, {0.49f, 1e-4f}, {0.1f, -3e-4f}},
      {3.0f, 1.9f, 1.0f, {0.2f, -0.002f}, {0.0f, 1.0f / 256.0f}},
      {0.0f, 0.0041f, 2.0f, {0.7f, 0.0f}, {0.7f, 0.0f}},
      {5.0f, 0.0491f, 1.1f, {0.3f, 1e-4f}, {0.6f, -1e-4f}, 700},
      {0.2f, 0.0313f, 1.5f, {0.3f, -1e-4f}, {0.3f, 1e-4f}, 37},
      {NAN, 0.05f, 1.0f, {0.3f, 1e-4f}, {0.4f, 0.0f}},
  };
  std::vector<float> table(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) table[k] = std::cos(static_cast<float>(k) * 3e-4f);
  for (int32_t waveform = kWaveSine; waveform <= kWaveSlotFirst; ++waveform) {
    const WaveArgument argument{2.0f, waveform == kWaveSpectral ? table.data() : wavetableSlot(71)};
    const WaveformRenderers& renderers = waveformRenderers(waveform);
    for (bool multiply : {false, true}) {
      const PairCycleRenderer pair = multiply ? renderers.multiplyPairCycles : renderers.addPairCycles;
      const CycleRenderer one = multiply ? renderers.multiplyCycles : renderers.addCycles;
      for (const Case& c : cases) {
        std::vector<float> leftStart(c.count), rightStart(c.count);
        for (int i = 0; i < c.count; ++i) {
          leftStart[i] = 0.5f - 0.003f * static_cast<float>(i % 300);
          rightStart[i] = -0.4f + 0.002f * static_cast<float>(i % 400);
        }
        for (int width : availableWidths()) {
          SCOPED_TRACE(testing::Message() << "waveform " << waveform << " pl " << c.pl << " w " << c.w << " count "
                                          << c.count << " multiply " << multiply << " width " << width);
          const lanes::WidthLimit limit(width);
          std::vector<float> left = leftStart, right = rightStart, leftAlone = leftStart, rightAlone = rightStart;
          LevelRamp leftRamp = c.left, rightRamp = c.right, leftAloneRamp = c.left, rightAloneRamp = c.right;
          pair(c.pl, c.w, argument, c.count, left.data(), right.data(), leftRamp, rightRamp, c.drive);
          float pl = c.pl;
          one(pl, c.w, argument, c.count, leftAlone.data(), leftAloneRamp, c.drive);
          pl = c.pl;
          one(pl, c.w, argument, c.count, rightAlone.data(), rightAloneRamp, c.drive);
          for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(bitsOf(left[i]), bitsOf(leftAlone[i])) << i;
            ASSERT_EQ(bitsOf(right[i]), bitsOf(rightAlone[i])) << i;
          }
          EXPECT_EQ(bitsOf(leftRamp.current), bitsOf(leftAloneRamp.current));
          EXPECT_EQ(bitsOf(rightRamp.current), bitsOf(rightAloneRamp.current));
        }
      }
    }
  }
}
#endif

// A stereo pass whose channels go apart gives each channel the bits of the cycle renderer
// on that channel alone, at every lane width, and leaves each ramp where it does: phases
// and steps of their own (one channel's cycles ending before the other's, short cycles
// against long ones, steps that cross many binades), other wave arguments, runs across
// chunks or cut short, a NaN phase and an infinite step on one side.
#if WAVE_LANES_WIDE  // the other builds render one channel at a time
TEST_F(WaveformRenderersTest, TwinCyclesMatchEachChannel) {
  struct Channel {
    float pl, w;
    LevelRamp ramp;
  };
  struct Case {
    Channel left, right;
    float drive;
    int32_t count = 256;
  };
  const Case cases[] = {
      {{0.001f, 0.0313f, {0.3f, 0.0f}}, {0.002f, 0.0314f, {0.2f, 1e-4f}}, 1.5f},
      {{0.02f, 0.1309f, {0.49f, 1e-4f}}, {4.5f, 0.0411f, {0.1f, -3e-4f}}, 1.1f},
      {{6.2f, 0.0041f, {0.7f, 0.0f}}, {0.0f, 0.2911f, {0.7f, 0.0f}}, 2.0f},
      {{3.0f, 1.9f, {0.2f, -0.002f}}, {1.0f, 0.0625f, {0.0f, 1.0f / 256.0f}}, 1.0f},
      {{5.0f, 0.0491f, {0.3f, 1e-4f}}, {0.3f, 0.0163f, {0.6f, -1e-4f}}, 1.1f, 700},
      {{0.2f, 0.0313f, {0.3f, -1e-4f}}, {6.0f, 0.0297f, {0.3f, 1e-4f}}, 1.5f, 37},
      {{NAN, 0.05f, {0.3f, 1e-4f}}, {1.0f, 0.0513f, {0.4f, 0.0f}}, 1.0f},
      {{0.5f, 0.0733f, {0.3f, 1e-4f}}, {1.0f, INFINITY, {0.4f, -1e-4f}}, 1.3f},
  };
  std::vector<float> table(SpectralWavetable::kTableSize), otherTable(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) {
    table[k] = std::cos(static_cast<float>(k) * 3e-4f);
    otherTable[k] = std::sin(static_cast<float>(k) * 7e-4f);
  }
  for (int32_t waveform = kWaveSine; waveform <= kWaveSlotFirst; ++waveform) {
    const bool spectral = waveform == kWaveSpectral;
    const WaveArgument leftArgument{2.0f, spectral ? table.data() : wavetableSlot(71)};
    const WaveArgument rightArgument{4.5f, spectral ? otherTable.data() : wavetableSlot(72)};
    const WaveformRenderers& renderers = waveformRenderers(waveform);
    for (bool multiply : {false, true}) {
      const TwinCycleRenderer twin = multiply ? renderers.multiplyTwinCycles : renderers.addTwinCycles;
      const CycleRenderer one = multiply ? renderers.multiplyCycles : renderers.addCycles;
      for (const Case& c : cases) {
        std::vector<float> leftStart(c.count), rightStart(c.count);
        for (int i = 0; i < c.count; ++i) {
          leftStart[i] = 0.5f - 0.003f * static_cast<float>(i % 300);
          rightStart[i] = -0.4f + 0.002f * static_cast<float>(i % 400);
        }
        for (int width : availableWidths()) {
          SCOPED_TRACE(testing::Message() << "waveform " << waveform << " pl " << c.left.pl << ", " << c.right.pl
                                          << " w " << c.left.w << ", " << c.right.w << " count " << c.count
                                          << " multiply " << multiply << " width " << width);
          const lanes::WidthLimit limit(width);
          std::vector<float> left = leftStart, right = rightStart, leftAlone = leftStart, rightAlone = rightStart;
          LevelRamp leftRamp = c.left.ramp, rightRamp = c.right.ramp;
          LevelRamp leftAloneRamp = c.left.ramp, rightAloneRamp = c.right.ramp;
          twin(c.left.pl, c.left.w, leftArgument, c.right.pl, c.right.w, rightArgument, c.count, left.data(),
               right.data(), leftRamp, rightRamp, c.drive);
          float pl = c.left.pl;
          one(pl, c.left.w, leftArgument, c.count, leftAlone.data(), leftAloneRamp, c.drive);
          pl = c.right.pl;
          one(pl, c.right.w, rightArgument, c.count, rightAlone.data(), rightAloneRamp, c.drive);
          for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(bitsOf(left[i]), bitsOf(leftAlone[i])) << i;
            ASSERT_EQ(bitsOf(right[i]), bitsOf(rightAlone[i])) << i;
          }
          EXPECT_EQ(bitsOf(leftRamp.current), bitsOf(leftAloneRamp.current));
          EXPECT_EQ(bitsOf(rightRamp.current), bitsOf(rightAloneRamp.current));
        }
      }
    }
  }
}
#endif

// Mode 2 for both channels of a stereo pass gives each channel the bits of the modulated
// loop on that channel alone, and leaves each phase and ramp where it does: phases, steps,
// depths, drives, ramps, wave arguments and content of their own, steps that run the
// phase backwards below zero, a phase above 2 pi, a NaN phase on one side, runs cut
// short, and channels that hold the same bits in everything (rendered once) against ones
// that differ only by a -0 in the content or by the last bit of a ramp's level or step.
#if WAVE_LANES_WIDE  // the other builds render one channel at a time
TEST_F(WaveformRenderersTest, TwinModulatedMatchesEachChannel) {
  struct Channel {
    float phase, w, depth, drive;
    LevelRamp ramp;
    float content;  // the content's first sample; it falls by 0.004 a sample
  };
  struct Case {
    Channel left, right;
    bool oneArgument = false;  // both channels read the left's wave argument
    int32_t count = 256;
    int32_t minusZeroAt = -1;  // where the right content holds -0 for the left's +0
  };
  const float nextLevel = std::nextafter(0.3f, 1.0f), nextIncrement = std::nextafter(1e-4f, 1.0f);
  const Case cases[] = {
      {{0.5f, 0.1605f, 0.81f, 1.0f, {0.3f, 1e-4f}, 0.6f}, {2.9f, 0.1611f, 0.25f, 1.69f, {0.2f, -3e-4f}, 0.4f}},
      {{0.3f, 0.01f, 2.0f, 1.0f, {1.0f, 0.0f}, 1.0f}, {6.0f, 0.2f, 4.0f, 2.0f, {0.5f, 1e-3f}, 0.2f}, false, 37},
      {{7.5f, 0.05f, 1.0f, 1.0f, {0.4f, 0.0f}, 0.5f}, {-0.5f, 0.07f, 0.5f, 1.0f, {0.4f, 0.0f}, 0.5f}},
      {{NAN, 0.05f, 1.0f, 1.0f, {0.3f, 1e-4f}, 0.5f}, {1.0f, 0.0513f, 1.0f, 1.0f, {0.4f, 0.0f}, 0.5f}},
      {{0.5f, 0.1605f, 0.81f, 1.3f, {0.3f, 1e-4f}, 0.6f}, {0.5f, 0.1605f, 0.81f, 1.3f, {0.3f, 1e-4f}, 0.6f}, true},
      {{0.5f, 0.1605f, 0.81f, 1.3f, {0.3f, 1e-4f}, 0.6f}, {0.5f, 0.1605f, 0.81f, 1.3f, {0.3f, 1e-4f}, 0.6f}, true, 256,
       150},
      {{0.5f, 0.1605f, 0.81f, 1.3f, {0.3f, 1e-4f}, 0.6f}, {0.5f, 0.1605f, 0.81f, 1.3f, {nextLevel, 1e-4f}, 0.6f}, true},
      {{0.5f, 0.1605f, 0.81f, 1.3f, {0.0f, 1e-4f}, 0.6f}, {0.5f, 0.1605f, 0.81f, 1.3f, {0.0f, nextIncrement}, 0.6f},
       true},
  };
  std::vector<float> table(SpectralWavetable::kTableSize), otherTable(SpectralWavetable::kTableSize);
  for (int k = 0; k < SpectralWavetable::kTableSize; ++k) {
    table[k] = std::cos(static_cast<float>(k) * 3e-4f);
    otherTable[k] = std::sin(static_cast<float>(k) * 7e-4f);
  }
  const auto contentOf = [](const Channel& c, int32_t count) {
    std::vector<float> content(count);
    for (int i = 0; i < count; ++i) content[i] = c.content - 0.004f * static_cast<float>(i);
    return content;
  };
  for (int32_t waveform = kWaveSine; waveform <= kWaveSlotFirst; ++waveform) {
    const bool spectral = waveform == kWaveSpectral;
    const WaveformRenderers& renderers = waveformRenderers(waveform);
    for (const Case& c : cases) {
      const WaveArgument leftArgument{2.0f, spectral ? table.data() : wavetableSlot(71)};
      const WaveArgument rightArgument =
          c.oneArgument ? leftArgument : WaveArgument{4.5f, spectral ? otherTable.data() : wavetableSlot(72)};
      SCOPED_TRACE(testing::Message() << "waveform " << waveform << " phase " << c.left.phase << ", "
                                      << c.right.phase << " w " << c.left.w << ", " << c.right.w << " count "
                                      << c.count << " -0 at " << c.minusZeroAt);
      std::vector<float> left = contentOf(c.left, c.count), right = contentOf(c.right, c.count);
      if (c.minusZeroAt >= 0) left[c.minusZeroAt] = 0.0f, right[c.minusZeroAt] = -0.0f;
      std::vector<float> leftAlone = left, rightAlone = right;
      float leftPhase = c.left.phase, rightPhase = c.right.phase;
      float leftAlonePhase = c.left.phase, rightAlonePhase = c.right.phase;
      LevelRamp leftRamp = c.left.ramp, rightRamp = c.right.ramp;
      LevelRamp leftAloneRamp = c.left.ramp, rightAloneRamp = c.right.ramp;
      renderers.twinModulated(leftPhase, c.left.w, leftArgument, c.left.depth, c.left.drive, rightPhase, c.right.w,
                              rightArgument, c.right.depth, c.right.drive, c.count, left.data(), right.data(),
                              leftRamp, rightRamp);
      renderers.modulated(leftAlonePhase, c.left.w, leftArgument, c.left.depth, c.count, leftAlone.data(),
                          leftAloneRamp, c.left.drive);
      renderers.modulated(rightAlonePhase, c.right.w, rightArgument, c.right.depth, c.count, rightAlone.data(),
                          rightAloneRamp, c.right.drive);
      for (int i = 0; i < c.count; ++i) {
        ASSERT_EQ(bitsOf(left[i]), bitsOf(leftAlone[i])) << i;
        ASSERT_EQ(bitsOf(right[i]), bitsOf(rightAlone[i])) << i;
      }
      EXPECT_EQ(bitsOf(leftPhase), bitsOf(leftAlonePhase));
      EXPECT_EQ(bitsOf(rightPhase), bitsOf(rightAlonePhase));
      EXPECT_EQ(bitsOf(leftRamp.current), bitsOf(leftAloneRamp.current));
      EXPECT_EQ(bitsOf(rightRamp.current), bitsOf(rightAloneRamp.current));
    }
  }
}
#endif

// A pass at an infinite phase step ends (every segment takes at least one sample) in
// both modes that cut the pass into cycles.
TEST_F(WaveformRenderersTest, CyclesEndAtAnInfiniteStep) {
  const WaveformRenderers& saw = waveformRenderers(2);
  for (CycleRenderer render : {saw.addCycles, saw.multiplyCycles}) {
    std::vector<float> out(256, 0.5f);
    float pl = 1.0f;
    LevelRamp ramp{1.0f, 0.0f};
    render(pl, INFINITY, WaveArgument{}, 256, out.data(), ramp, 1.0f);
  }
}

}  // namespace
