#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <span>

#include "base/lanes.h"
#include "base/maths.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

Chain reverbChain(float wet, float dry, float width) {
  Chain chain;
  chain.settings.reverbOn = true;
  chain.settings.reverb = {0.5f, 0.5f, wet, dry, width};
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
    for (float v : std::span(chain.state->reverb.lines, ReverbState::kLineLength)) stored = std::max(stored, std::fabs(v));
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

// The reverb written frame by frame as the formulas read: each comb and allpass a
// line with its own position.
struct ReferenceReverb {
  struct Filter {
    std::vector<float> line;
    int position = 0;
    float store = 0.0f;
  };
  std::vector<Filter> combs, allpasses;  // left 0..7, right 0..7; left 0..3, right 0..3
  ReferenceReverb() {
    for (int channel = 0; channel < 2; ++channel) {
      for (int length : reverb_tuning::kCombLengths) combs.push_back({std::vector<float>(length + 23 * channel)});
      for (int length : reverb_tuning::kAllpassLengths) {
        allpasses.push_back({std::vector<float>(length + 23 * channel)});
      }
    }
  }
  static float comb(Filter& f, float in, float room, float damp1, float damp2) {
    const float out = maths::flush(f.line[f.position]);
    f.store = maths::flush(out * damp2 + f.store * damp1);
    f.line[f.position] = in + f.store * room;
    f.position = (f.position + 1) % static_cast<int>(f.line.size());
    return out;
  }
  static float allpass(Filter& f, float s) {
    const float b = maths::flush(f.line[f.position]);
    f.line[f.position] = s + b * 0.5f;
    f.position = (f.position + 1) % static_cast<int>(f.line.size());
    return b - s;
  }
  void run(float* left, float* right, float room, float damping, float wet, float dry, float width) {
    const float r = room * 0.28f + 0.7f, damp1 = damping * 0.4f, damp2 = 1.0f - damp1;
    const float w = wet * 3.0f, d = dry * 2.0f;
    const float wet1 = (w * (width + 1.0f)) / 2.0f, wet2 = (w * (1.0f - width)) / 2.0f;
    for (int n = 0; n < kFrames; ++n) {
      const float i = (right[n] + left[n]) * 0.015f;
      float outL = 0.0f, outR = 0.0f;
      for (int k = 0; k < 8; ++k) {
        outL += comb(combs[k], i, r, damp1, damp2);
        outR += comb(combs[8 + k], i, r, damp1, damp2);
      }
      for (int k = 0; k < 4; ++k) {
        outL = allpass(allpasses[k], outL);
        outR = allpass(allpasses[4 + k], outR);
      }
      const float inL = left[n], inR = right[n];
      left[n] = (d * inL + wet2 * outR) + wet1 * outL;
      right[n] = (d * inR + wet2 * outL) + wet1 * outR;
    }
  }
};

// Bit for bit the same as the frame-by-frame formulas (outputs and filter stores), at
// every width (four lanes, AVX2's eight, AVX-512's sixteen where the processor has them): loud noise
// and its tail, and quiet noise whose tail decays through the subnormals (flushed where
// read or stored); every line wraps many times.
TEST(Reverb, MatchesTheFrameByFrameFormulas) {
  struct Case {
    float room, damping, wet, dry, width, level;
  };
  const Case cases[] = {{0.5f, 0.5f, 0.3f, 0.4f, 0.8f, 0.9f},
                        {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.9f},
                        {0.0f, 1.0f, 0.7f, 1.0f, 1.0f, 1e-36f},
                        {0.5f, 0.5f, 0.2f, 0.1f, 0.3f, 1e-37f}};
  for (const Case& c : cases) {
    for (int wide : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
      Chain chain = reverbChain(c.wet, c.dry, c.width);
      chain.settings.reverb.roomSize = c.room;
      chain.settings.reverb.damping = c.damping;
      const lanes::WidthLimit limit(wide);
      const ReverbSettings& s = chain.settings.reverb;
      ReferenceReverb reference;
      Noise noise(11);
      for (int block = 0; block < 200; ++block) {
        float left[kFrames], right[kFrames];
        const float level = block < 20 ? c.level : 0.0f;
        for (int n = 0; n < kFrames; ++n) {
          left[n] = chain.left[n] = noise.next(level);
          right[n] = chain.right[n] = noise.next(level);
        }
        chain.run();
        reference.run(left, right, s.roomSize, s.damping, s.wetLevel, s.dryLevel, s.width);
        for (int n = 0; n < kFrames; ++n) {
          ASSERT_EQ(std::bit_cast<uint32_t>(chain.left[n]), std::bit_cast<uint32_t>(left[n]))
              << "room " << c.room << " wide " << wide << " block " << block << " frame " << n;
          ASSERT_EQ(std::bit_cast<uint32_t>(chain.right[n]), std::bit_cast<uint32_t>(right[n]))
              << "room " << c.room << " wide " << wide << " block " << block << " frame " << n;
        }
        for (int k = 0; k < 16; ++k) {
          ASSERT_EQ(std::bit_cast<uint32_t>(chain.effects->reverb.combs[k].filterStore),
                    std::bit_cast<uint32_t>(reference.combs[k].store))
              << "room " << c.room << " wide " << wide << " block " << block << " comb " << k;
        }
      }
    }
  }
}

// Lines holding the values the flushes decide on (zeros of both signs, subnormals of
// both signs, the smallest normals) among ordinary ones, and positions chosen so that
// over the trials every frame of a block is some comb's wrap and every comb wraps at
// every frame of a step of eight or sixteen, and on the edges of steps (in the second
// half of the trials every allpass too wraps at every frame of a step of sixteen, and
// some twice in a block): bit for bit the frame-by-frame formulas at every width,
// outputs, filter stores and every line entry.
TEST(Reverb, EdgeValuesAndWrapsAtEveryFrame) {
  const float edges[] = {0.0f,         -0.0f, 1e-45f, -1e-45f, 1.1754942e-38f, -1.1754942e-38f, FLT_MIN,
                         -FLT_MIN,     0.3f,  -0.7f,  1e-30f,  -2.5e-39f,      0.05f};
  constexpr int kEdges = sizeof edges / sizeof edges[0];
  const float stores[] = {0.0f, 3.0f * FLT_MIN, -0.25f};  // what a flush can leave
  for (int round = 0; round < 32; ++round) {
    const int trial = round % 16;
    for (int width : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
      const lanes::WidthLimit limit(width);
      Chain chain = reverbChain(0.4f, 0.3f, 0.6f);
      ReverbSettings& s = chain.settings.reverb;
      s.roomSize = 0.8f;
      s.damping = 0.3f;
      Reverb& reverb = chain.effects->reverb;
      reverb.updateSettings(chain.state->reverb, s);  // links the lines
      ReferenceReverb reference;
      for (int c = 0; c < 16; ++c) {
        ReverbComb& comb = reverb.combs[c];
        const int firstRun = 16 * trial + (c + trial) % 16 + 1;  // frames before the wrap, 1..256
        comb.position = reference.combs[c].position = comb.length - firstRun;
        comb.filterStore = reference.combs[c].store = stores[(c + trial) % 3];
        for (int i = 0; i < comb.length; ++i) {
          comb.line[i] = reference.combs[c].line[i] = edges[(7 * i + c + trial) % kEdges];
        }
      }
      for (int k = 0; k < 8; ++k) {
        ReverbAllpass& allpass = reverb.allpasses[k];
        const int allpassRun = (trial + 3 * k) % 16 + 1 + 16 * (k % 3);  // frames before the wrap
        allpass.position = reference.allpasses[k].position =
            round < 16 ? (37 * trial + 29 * k) % allpass.length : allpass.length - allpassRun;
        for (int i = 0; i < allpass.length; ++i) {
          allpass.line[i] = reference.allpasses[k].line[i] = edges[(5 * i + k + trial) % kEdges];
        }
      }
      Noise noise(static_cast<uint32_t>(trial + 3));
      for (int block = 0; block < 3; ++block) {
        float left[kFrames], right[kFrames];
        for (int n = 0; n < kFrames; ++n) {
          left[n] = chain.left[n] = noise.next(block == 0 ? 0.5f : 1e-37f);
          right[n] = chain.right[n] = noise.next(block == 0 ? 0.5f : 1e-37f);
        }
        chain.run();
        reference.run(left, right, s.roomSize, s.damping, s.wetLevel, s.dryLevel, s.width);
        for (int n = 0; n < kFrames; ++n) {
          ASSERT_EQ(std::bit_cast<uint32_t>(chain.left[n]), std::bit_cast<uint32_t>(left[n]))
              << "round " << round << " width " << width << " block " << block << " frame " << n;
          ASSERT_EQ(std::bit_cast<uint32_t>(chain.right[n]), std::bit_cast<uint32_t>(right[n]))
              << "round " << round << " width " << width << " block " << block << " frame " << n;
        }
      }
      for (int c = 0; c < 16; ++c) {
        const ReverbComb& comb = reverb.combs[c];
        ASSERT_EQ(comb.position, reference.combs[c].position) << "round " << round << " comb " << c;
        ASSERT_EQ(std::bit_cast<uint32_t>(comb.filterStore), std::bit_cast<uint32_t>(reference.combs[c].store))
            << "round " << round << " width " << width << " comb " << c;
        for (int i = 0; i < comb.length; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(comb.line[i]), std::bit_cast<uint32_t>(reference.combs[c].line[i]))
              << "round " << round << " width " << width << " comb " << c << " entry " << i;
        }
      }
      for (int k = 0; k < 8; ++k) {
        const ReverbAllpass& allpass = reverb.allpasses[k];
        for (int i = 0; i < allpass.length; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(allpass.line[i]), std::bit_cast<uint32_t>(reference.allpasses[k].line[i]))
              << "round " << round << " width " << width << " allpass " << k << " entry " << i;
        }
      }
    }
  }
}

}  // namespace
