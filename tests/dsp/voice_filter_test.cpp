#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/voice_filter.h"
#include "effect_fixture.h"

using effect_test::isSubnormal;
using effect_test::kFrames;
using effect_test::kSampleRate;
using effect_test::Noise;

namespace {

constexpr FilterKind kKinds[4] = {FilterKind::lowPass, FilterKind::highPass, FilterKind::bandPass, FilterKind::notch};

// One slot's settings, the voice's modulation outputs and one section.
struct FilterBench {
  VoiceFilterSettings settings;
  float lfoOutput[4] = {};
  float envelopeOutput[4] = {};
  BiquadSection section{};

  void update(int slot) {
    VoiceFilter{kKinds[slot]}.computeCoefficients(section, settings, FilterModulation{lfoOutput, envelopeOutput},
                                                  kSampleRate);
  }
};

// Peak level of a unit sine at the given frequency after the filter has settled.
float gainAt(BiquadSection section, float frequency) {
  std::vector<float> left(kFrames), right(kFrames);
  float peak = 0.0f;
  for (int block = 0; block < 40; ++block) {
    for (int n = 0; n < kFrames; ++n) {
      left[n] = right[n] = static_cast<float>(std::sin(2.0 * M_PI * frequency * (block * kFrames + n) / kSampleRate));
    }
    section.processBlock({left.data(), right.data()}, {left.data(), right.data()}, 0.0f);
    if (block >= 20) {
      for (float v : left) peak = std::max(peak, std::fabs(v));
    }
  }
  return peak;
}

// frequency = max(f, 20), f = v^2 scaled by the envelope, then by (LFO + 1) / 2.
TEST(VoiceFilter, ModulatedFrequencyNeverFallsBelow20Hz) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value;
    int envelopeSelect;
    float envelope;
    int lfoSelect;
    float lfo;
    float expected;
  };
  const Case cases[] = {
      {4, 0, 0, 0, 0, 20},          // 16 Hz, raised
      {50, 0, 0, 0, 0, 2500},       // unmodulated
      {50, 2, 0, 0, 0, 20},         // closed envelope
      {50, 3, 0.5f, 0, 0, 1250},    // envelope halfway
      {50, 0, 0, 4, -1, 20},        // LFO at its lowest
      {50, 0, 0, 1, 1, 2500},       // LFO at its highest
      {50, 4, 0.5f, 2, 0, 625},     // envelope, then LFO
      {50, 1, nan, 0, 0, 20},       // NaN
      {100, 0, 0, 0, 0, 10000},
  };
  for (int slot = 0; slot < 4; ++slot) {
    for (const Case& c : cases) {
      FilterBench bench;
      bench.settings.frequency = c.value;
      bench.settings.frequencyEnvelope = c.envelopeSelect;
      bench.settings.frequencyLfo = c.lfoSelect;
      if (c.envelopeSelect) bench.envelopeOutput[c.envelopeSelect - 1] = c.envelope;
      if (c.lfoSelect) bench.lfoOutput[c.lfoSelect - 1] = c.lfo;
      bench.update(slot);
      EXPECT_EQ(bench.section.frequency, c.expected) << "slot " << slot << " value " << c.value;
    }
  }
}

// bandwidth = 1 - clamp(q, 0.05, 0.95); the low-pass (and high-pass) q may be
// modulated, the band-pass and notch q never.
TEST(VoiceFilter, BandwidthClampsQ) {
  struct Case {
    int slot;
    float q;
    float envelope;  // q envelope output, low-pass only; negative = no modulation
    float expected;
  };
  const Case cases[] = {{0, 0.1f, -1, 0.9f},   {0, 1.0f, -1, 0.05f},   {0, 0.5f, -1, 0.5f},  {0, 0.5f, 0.05f, 0.95f},
                        {0, 1.0f, 0.6f, 0.4f},  {1, 1.0f, 0.6f, 0.4f},  {2, 0.0f, -1, 0.95f}, {2, 0.97f, -1, 0.05f},
                        {2, 0.5f, 0.05f, 0.5f}, {3, 0.04f, -1, 0.95f},  {3, 1.0f, -1, 0.05f}, {3, 0.5f, 0.05f, 0.5f}};
  for (const Case& c : cases) {
    FilterBench bench;
    bench.settings.q = c.q;
    if (c.envelope >= 0) {
      bench.settings.qEnvelope = 2;
      bench.envelopeOutput[1] = c.envelope;
    }
    bench.update(c.slot);
    EXPECT_FLOAT_EQ(bench.section.bandwidth, c.expected) << "slot " << c.slot << " q " << c.q;
  }
}

// The band-pass gain enters only as A + 1/A, so +20 dB and -20 dB give one filter.
TEST(VoiceFilter, BandPassGainSignDoesNotMatter) {
  auto coefficients = [](float gain) {
    FilterBench bench;
    bench.settings.frequency = 30;
    bench.settings.q = 0.5f;
    bench.settings.gain = gain;
    bench.update(2);
    const BiquadSection& s = bench.section;
    return std::vector<float>{s.a0, s.a1, s.a2, s.b0, s.b1, s.b2};
  };
  EXPECT_EQ(coefficients(20), coefficients(-20));
  EXPECT_NE(coefficients(20), coefficients(0));
}

// Each kind passes and stops what it should around 1 kHz. Low-pass and high-pass at
// q 0.1 (Q about 1.5); band-pass and notch at q 0.5, gain 0 dB (Q 0.5, the band-pass
// peak height).
TEST(VoiceFilter, FrequencyResponse) {
  struct Case {
    int slot;
    float frequency;
    float lowest, highest;
  };
  const Case cases[] = {
      {0, 100, 0.98f, 1.03f},  {0, 5000, 0.0f, 0.05f},                              // low-pass
      {1, 100, 0.0f, 0.012f},  {1, 5000, 0.98f, 1.03f},                             // high-pass
      {2, 50, 0.0f, 0.06f},    {2, 1000, 0.49f, 0.51f},  {2, 20000, 0.0f, 0.06f},  // band-pass
      {3, 50, 0.99f, 1.0f},    {3, 1000, 0.0f, 0.01f},   {3, 20000, 0.99f, 1.0f},  // notch
  };
  for (const Case& c : cases) {
    FilterBench bench;
    bench.settings.frequency = std::sqrt(1000.0f);
    bench.settings.q = c.slot < 2 ? 0.1f : 0.5f;
    bench.update(c.slot);
    const float gain = gainAt(bench.section, c.frequency);
    EXPECT_GE(gain, c.lowest) << "slot " << c.slot << " at " << c.frequency << " Hz";
    EXPECT_LE(gain, c.highest) << "slot " << c.slot << " at " << c.frequency << " Hz";
  }
}

// k = 1 adds the filtered source to the destination; with a zeroed destination that is
// exactly the in-place result (k = 0), which is what the parallel routing relies on.
TEST(VoiceFilter, AccumulatingEqualsFilteringInPlace) {
  FilterBench bench;
  bench.settings.frequency = 40;
  bench.update(0);
  Noise noise;
  std::vector<float> left(kFrames), right(kFrames);
  for (int n = 0; n < kFrames; ++n) left[n] = noise.next(1.0f), right[n] = noise.next(1.0f);

  BiquadSection inPlace = bench.section, intoZeros = bench.section, intoSignal = bench.section;
  std::vector<float> l1 = left, r1 = right;
  inPlace.processBlock({l1.data(), r1.data()}, {l1.data(), r1.data()}, 0.0f);
  std::vector<float> l2(kFrames, 0.0f), r2(kFrames, 0.0f);
  intoZeros.processBlock({l2.data(), r2.data()}, {left.data(), right.data()}, 1.0f);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
  EXPECT_NE(l1, left);

  std::vector<float> l3(kFrames, 0.25f), r3(kFrames, -0.5f);
  intoSignal.processBlock({l3.data(), r3.data()}, {left.data(), right.data()}, 1.0f);
  for (int n = 0; n < kFrames; ++n) {
    EXPECT_EQ(l3[n], l1[n] + 0.25f);
    EXPECT_EQ(r3[n], r1[n] - 0.5f);
  }
}

// After the input falls silent, output and y-history reach exact zeros, never passing
// through subnormals. A very narrow low-pass or high-pass at a low frequency is the
// exception: flushing its smallest samples near each zero crossing feeds a tiny
// oscillation around 1e-36 that the damping of such a filter cannot remove. Those
// values are normal numbers (no slow subnormal arithmetic) and far below hearing.
TEST(VoiceFilter, SilenceDecaysToExactZeros) {
  struct Case {
    int slot;
    float frequency, q;
    bool reachesZero;
  };
  const Case cases[] = {{0, 10, 0.5f, true},  {1, 10, 0.5f, true},  {0, 70, 1.0f, true},  {1, 70, 1.0f, true},
                        {2, 10, 1.0f, true},  {3, 10, 1.0f, true},  {2, 100, 0.0f, true}, {3, 100, 0.0f, true},
                        {0, 10, 1.0f, false}, {1, 30, 1.0f, false}};
  for (const Case& c : cases) {
    FilterBench bench;
    bench.settings.frequency = c.frequency;
    bench.settings.q = c.q;
    bench.update(c.slot);
    Noise noise;
    std::vector<float> left(kFrames), right(kFrames);
    for (int n = 0; n < kFrames; ++n) left[n] = noise.next(1.0f), right[n] = noise.next(1.0f);
    bench.section.processBlock({left.data(), right.data()}, {left.data(), right.data()}, 0.0f);
    bool silent = false;
    float peak = 0.0f;
    for (int block = 0; block < 3000 && !silent; ++block) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      bench.section.processBlock({left.data(), right.data()}, {left.data(), right.data()}, 0.0f);
      silent = true;
      peak = 0.0f;
      for (int n = 0; n < kFrames; ++n) {
        ASSERT_FALSE(isSubnormal(left[n]) || isSubnormal(right[n])) << "slot " << c.slot;
        silent = silent && left[n] == 0.0f && right[n] == 0.0f;
        peak = std::max({peak, std::fabs(left[n]), std::fabs(right[n])});
      }
    }
    const BiquadSection& s = bench.section;
    const std::string name = "slot " + std::to_string(c.slot) + " at " + std::to_string(c.frequency) + "^2 Hz";
    EXPECT_EQ(silent, c.reachesZero) << name;
    EXPECT_LT(peak, 1e-35f) << name;
    for (float y : {s.leftY1, s.leftY2, s.rightY1, s.rightY2}) {
      EXPECT_FALSE(isSubnormal(y)) << name;
      if (c.reachesZero) {
        EXPECT_EQ(y, 0.0f) << name;
      }
    }
  }
}

}  // namespace
