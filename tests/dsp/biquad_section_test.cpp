#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/lanes.h"
#include "dsp/voice_filter.h"

namespace {

constexpr int kFrames = 256;

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The same bits, or both NaN: the sign and payload of a NaN depend on which operand's
// NaN each operation passes on, which the compiler and a fused step choose differently.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The history of both channels alike (same).
bool sameHistory(const BiquadSection& a, const BiquadSection& b) {
  const float* x = &a.rightX1;
  const float* y = &b.rightX1;
  for (int i = 0; i < 8; ++i) {
    if (!same(x[i], y[i])) return false;
  }
  return true;
}

BiquadSection section(float b0, float b1, float b2, float a1, float a2) {
  BiquadSection s{};
  s.b0 = b0, s.b1 = b1, s.b2 = b2, s.a1 = a1, s.a2 = a2;
  return s;
}

// Outputs whose float has a zero exponent field become +0, in the output and in the
// history; the boundary lies halfway between the largest subnormal and 2^-126, which
// rounds up to 2^-126 and stays. With b0 = 0.5 alone the output is exactly x / 2. At
// every width the processor has (from the wide ones up the steps are fused).
TEST(BiquadSection, OutputsFlushExactlyBelowTheSmallestNormal) {
  const float smallest = std::ldexp(1.0f, -126);
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {
      {2.0f * smallest, smallest},
      {std::nextafter(2.0f * smallest, 0.0f), smallest},  // x / 2 halfway: rounds to 2^-126
      {-std::nextafter(2.0f * smallest, 0.0f), -smallest},
      {std::nextafter(std::nextafter(2.0f * smallest, 0.0f), 0.0f), 0.0f},  // largest subnormal
      {std::ldexp(1.0f, -140), 0.0f},
      {-std::ldexp(1.0f, -140), 0.0f},  // +0, not -0
      {-0.0f, 0.0f},
      {3.0f, 1.5f},
  };
  for (int width : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
    if (lanes::processorWidth() < width) continue;
    const lanes::WidthLimit limit(width);
    for (bool inPlace : {true, false}) {
      std::vector<float> left(kFrames, 0.0f), right(kFrames, 0.0f), sourceLeft(kFrames), sourceRight(kFrames);
      for (int n = 0; n < kFrames; ++n) sourceLeft[n] = cases[n % std::size(cases)].x, sourceRight[n] = -sourceLeft[n];
      if (inPlace) left = sourceLeft, right = sourceRight;
      BiquadSection s = section(0.5f, 0.0f, 0.0f, 0.0f, 0.0f);
      const StereoBuffer destination{left.data(), right.data()};
      s.processBlock(destination, inPlace ? destination : StereoBuffer{sourceLeft.data(), sourceRight.data()},
                     inPlace ? 0.0f : 1.0f);
      for (int n = 0; n < kFrames; ++n) {
        const float expected = cases[n % std::size(cases)].expected;
        ASSERT_EQ(bits(left[n]), bits(expected)) << "frame " << n << " in place " << inPlace << " width " << width;
        ASSERT_EQ(bits(right[n]), bits(expected == 0.0f ? 0.0f : -expected)) << "frame " << n;
      }
      EXPECT_EQ(bits(s.leftY1), bits(cases[(kFrames - 1) % std::size(cases)].expected));
    }
  }
}

// A step adds its terms in their order, b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 from the
// left, at every width, one voice at a time (left channel, the right mirrored) and in
// lanes: each case's small term survives or is lost only in that order. Then a sum past
// the float range and a zero of each sign.
TEST(BiquadSection, StepsAddTheirTermsInOrder) {
  struct Case {
    float b0, b1, b2, a1, a2;
    float x1, x2, y1, y2, x;  // the history and the input
    float expected;
  };
  const Case cases[] = {
      {1, 1, 1, 0, 0, -1, 0x1p-60f, 0, 0, 1, 0x1p-60f},  // (1 - 1) + 2^-60
      {1, 0, 1, 1, 0, 0, 1, 1, 0, 0x1p-60f, 0.0f},        // ((2^-60 + 0) + 1) - 1
      {1, 0, 0, 1, 1, 0, 0, 1, 0x1p-60f, 1, -0x1p-60f},   // (1 - 1) - 2^-60
      {1, 1, 0, 0, 0, 3e38f, 0, 0, 0, 3e38f, INFINITY},
      {1, 1, 0, 0, 0, -0.0f, 0, 0, 0, -0.0f, 0.0f},
      {1, 1, 0, 0, 0, 0, 0, 0, 0, -0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    BiquadSection start = section(c.b0, c.b1, c.b2, c.a1, c.a2);
    start.leftX1 = c.x1, start.leftX2 = c.x2, start.leftY1 = c.y1, start.leftY2 = c.y2;
    start.rightX1 = -c.x1, start.rightX2 = -c.x2, start.rightY1 = -c.y1, start.rightY2 = -c.y2;
    const float mirrored = c.expected == 0.0f ? 0.0f : -c.expected;
    for (int width : {lanes::kPlain, lanes::kWide, lanes::kWidest}) {
      if (lanes::processorWidth() < width) continue;
      SCOPED_TRACE(testing::Message() << "expected " << c.expected << " width " << width);
      const lanes::WidthLimit limit(width);
      // One voice alone, and two more side by side where the width has lanes.
      std::vector<float> samples(6 * kFrames, 0.0f);
      for (int channel = 0; channel < 6; ++channel) samples[channel * kFrames] = channel % 2 == 0 ? c.x : -c.x;
      BiquadSection voices[3] = {start, start, start};
      StereoBuffer blocks[3];
      for (int v = 0; v < 3; ++v) blocks[v] = {&samples[2 * v * kFrames], &samples[(2 * v + 1) * kFrames]};
      voices[0].processBlock(blocks[0], blocks[0], 0.0f);
      const bool inLanes = laneVoices() >= 2;
      if (inLanes) {
        BiquadSection* const sections[2][4] = {{&voices[1]}, {&voices[2]}};
        processVoiceLanes(sections, blocks + 1, 2, 1, false);
      }
      for (int channel = 0; channel < (inLanes ? 6 : 2); ++channel)
        EXPECT_EQ(bits(samples[channel * kFrames]), bits(channel % 2 == 0 ? c.expected : mirrored)) << channel;
    }
  }
}

// Two sections in one loop give the bits of the two run one after the other: in place
// (serial routing, the second filters the first's output) and from a separate source
// accumulating (parallel routing), history included.
TEST(BiquadSection, PairEqualsTwoSectionsInTurn) {
  const BiquadSection lowPass = section(0.02f, 0.04f, 0.02f, -1.6f, 0.68f);
  const BiquadSection bandPass = section(0.1f, 0.0f, -0.1f, -1.7f, 0.8f);
  std::vector<float> left(kFrames), right(kFrames);
  uint32_t seed = 1;
  for (int n = 0; n < kFrames; ++n) {
    seed = seed * 1664525u + 1013904223u;
    left[n] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    right[n] = n < 128 ? -left[n] : 1e-39f * left[n];  // tiny inputs: flushed outputs on the right
  }
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "accumulating");
    BiquadSection a1 = lowPass, b1 = bandPass, a2 = lowPass, b2 = bandPass;
    std::vector<float> pairLeft = left, pairRight = right, turnLeft = left, turnRight = right;
    if (!inPlace) pairLeft.assign(kFrames, 0.5f), pairRight.assign(kFrames, 0.0f), turnLeft = pairLeft, turnRight = pairRight;
    const StereoBuffer source{left.data(), right.data()};
    const StereoBuffer pair{pairLeft.data(), pairRight.data()}, turn{turnLeft.data(), turnRight.data()};
    const float k = inPlace ? 0.0f : 1.0f;
    for (int block = 0; block < 3; ++block) {
      processBlockPair(a1, b1, pair, inPlace ? pair : source, k);
      a2.processBlock(turn, inPlace ? turn : source, k);
      b2.processBlock(turn, inPlace ? turn : source, k);
      for (int n = 0; n < kFrames; ++n) {
        ASSERT_EQ(bits(pairLeft[n]), bits(turnLeft[n])) << "block " << block << " frame " << n;
        ASSERT_EQ(bits(pairRight[n]), bits(turnRight[n])) << "block " << block << " frame " << n;
      }
    }
    for (const auto& [p, t] : {std::pair{&a1, &a2}, std::pair{&b1, &b2}}) {
      EXPECT_EQ(std::memcmp(&p->rightX1, &t->rightX1, 8 * sizeof(float)), 0);
    }
  }
}

}  // namespace

namespace {

// Coefficients made again only when something they depend on changed: each change
// below gives those of a fresh section; repeating a block's settings keeps them.
TEST(BiquadSection, CoefficientsFollowEveryInput) {
  VoiceFilterSettings settings;
  settings.frequency = 40.0f;
  settings.q = 0.5f;
  settings.gain = 6.0f;
  float lfoOutput[4] = {}, envelopeOutput[4] = {};
  const FilterModulation modulation{lfoOutput, envelopeOutput};
  BiquadSection kept{};
  auto check = [&](FilterKind kind, int32_t rate, const char* what) {
    BiquadSection fresh{};
    VoiceFilter{kind}.computeCoefficients(kept, settings, modulation, rate);
    VoiceFilter{kind}.computeCoefficients(fresh, settings, modulation, rate);
    EXPECT_EQ(std::memcmp(&kept.a0, &fresh.a0, 6 * sizeof(float)), 0) << what;
  };
  check(FilterKind::bandPass, 44100, "first");
  check(FilterKind::bandPass, 44100, "again");
  settings.gain = 12.0f;
  check(FilterKind::bandPass, 44100, "gain");
  check(FilterKind::bandPass, 48000, "sample rate");
  settings.gain = 0.0f;
  check(FilterKind::bandPass, 48000, "no gain");
  check(FilterKind::notch, 48000, "kind");  // the notch at the band-pass's frequency and q
  envelopeOutput[0] = 0.5f;
  settings.frequencyEnvelope = 1;  // the frequency follows envelope 1
  check(FilterKind::notch, 48000, "modulation");
}

}  // namespace

namespace {

// One voice's sections as the voice renderer runs them one voice at a time: two at a
// time in slot order, in place (serial) or from a copy of the block into the zeroed
// block (parallel).
void oneVoice(BiquadSection* const* sections, int count, StereoBuffer block, bool parallel) {
  std::vector<float> copyLeft(block.left, block.left + kFrames), copyRight(block.right, block.right + kFrames);
  StereoBuffer source = block;
  if (parallel) {
    source = {copyLeft.data(), copyRight.data()};
    std::fill(block.left, block.left + kFrames, 0.0f);
    std::fill(block.right, block.right + kFrames, 0.0f);
  }
  const float k = parallel ? 1.0f : 0.0f;
  int i = 0;
  for (; i + 1 < count; i += 2) processBlockPair(*sections[i], *sections[i + 1], block, source, k);
  if (i < count) sections[i]->processBlock(block, source, k);
}

// Every lane width the processor has, in lanes and one voice at a time, against one voice
// at a time at the plain width (whose steps are not fused): serial and parallel, one to
// four sections, each voice with coefficients of its own, and voices joining and leaving
// the group from block to block (their history carried in the sections either way).
// Inputs include values whose outputs flush, zeros of both signs, values at the ends of
// the float range (outputs that overflow), a NaN and an infinity.
TEST(BiquadSection, VoiceLanesEqualOneVoiceAtATime) {
  const BiquadSection shapes[4] = {
      section(0.02f, 0.04f, 0.02f, -1.6f, 0.68f),
      section(0.1f, 0.0f, -0.1f, -1.7f, 0.8f),
      section(0.9f, -1.8f, 0.9f, -1.75f, 0.81f),
      section(0.97f, -1.9f, 0.97f, -1.9f, 0.94f),
  };
  // Which voices take part in each block; the others rest (keep their state).
  const std::vector<std::vector<int>> groups = {{0, 1}, {0, 1, 2, 3}, {1, 3}, {0, 2, 3}, {2, 3}, {0, 1, 2}, {3, 0}};
  for (int width : {lanes::kWide, lanes::kWidest}) {
    if (lanes::processorWidth() < width) continue;
    const lanes::WidthLimit limit(width);
    for (bool parallel : {false, true}) {
      for (int count = 1; count <= 4; ++count) {
        SCOPED_TRACE(testing::Message() << "width " << width << (parallel ? " parallel " : " serial ") << count);
        BiquadSection lanesState[4][4], turnState[4][4], plainState[4][4];
        for (int v = 0; v < 4; ++v) {
          for (int s = 0; s < 4; ++s) {
            BiquadSection b = shapes[(s + v) % 4];
            b.b0 *= 1.0f + 0.01f * static_cast<float>(v), b.a2 *= 1.0f - 0.003f * static_cast<float>(v);
            lanesState[v][s] = turnState[v][s] = plainState[v][s] = b;
          }
        }
        uint32_t seed = 7;
        for (std::size_t block = 0; block < groups.size(); ++block) {
          std::vector<int> members;
          for (int v : groups[block]) {
            if (static_cast<int>(members.size()) < laneVoices()) members.push_back(v);
          }
          if (members.size() < 2) continue;
          std::vector<std::vector<float>> input(8, std::vector<float>(kFrames));
          for (int c = 0; c < 8; ++c) {
            for (int n = 0; n < kFrames; ++n) {
              seed = seed * 1664525u + 1013904223u;
              const float x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
              // Tiny inputs, flushed outputs: all of voice 1's left channel in its first
              // blocks (no history yet), and the ends of some other blocks.
              const bool tiny = (c == 2 && block < 2) || (n >= 200 && c % 3 == 0);
              input[c][n] = tiny ? 1e-39f * x : x;
            }
          }
          if (block == 3) input[1][17] = std::nanf(""), input[1][90] = INFINITY;
          if (block == 4) {
            const float edges[] = {0.0f, -0.0f, 1e-30f, -1e30f, 0x1p-126f, -0x1p-149f, 3e38f, -3e38f, FLT_MAX};
            for (std::size_t i = 0; i < std::size(edges); ++i) input[4][230 + 2 * i] = edges[i];
            for (std::size_t i = 0; i < std::size(edges); ++i) input[7][231 + 2 * i] = -edges[i];
          }
          auto lanesInput = input, turnInput = input, plainInput = input;
          BiquadSection* lanesSections[4][4];
          StereoBuffer lanesBlocks[4];
          for (std::size_t i = 0; i < members.size(); ++i) {
            const int v = members[i];
            for (int s = 0; s < count; ++s) lanesSections[i][s] = &lanesState[v][s];
            lanesBlocks[i] = {lanesInput[2 * v].data(), lanesInput[2 * v + 1].data()};
            BiquadSection* turnSections[4] = {&turnState[v][0], &turnState[v][1], &turnState[v][2], &turnState[v][3]};
            oneVoice(turnSections, count, {turnInput[2 * v].data(), turnInput[2 * v + 1].data()}, parallel);
            const lanes::WidthLimit plain(lanes::kPlain);
            BiquadSection* plainSections[4] = {&plainState[v][0], &plainState[v][1], &plainState[v][2],
                                               &plainState[v][3]};
            oneVoice(plainSections, count, {plainInput[2 * v].data(), plainInput[2 * v + 1].data()}, parallel);
          }
          processVoiceLanes(lanesSections, lanesBlocks, static_cast<int>(members.size()), count, parallel);
          for (int c = 0; c < 8; ++c) {
            for (int n = 0; n < kFrames; ++n) {
              ASSERT_PRED2(same, lanesInput[c][n], plainInput[c][n]) << "block " << block << " channel " << c << " frame " << n;
              ASSERT_PRED2(same, turnInput[c][n], plainInput[c][n]) << "one at a time, block " << block << " channel " << c
                                                                    << " frame " << n;
            }
          }
          for (int v = 0; v < 4; ++v) {
            for (int s = 0; s < 4; ++s) {
              ASSERT_PRED2(sameHistory, lanesState[v][s], plainState[v][s])
                  << "block " << block << " voice " << v << " section " << s;
              ASSERT_PRED2(sameHistory, turnState[v][s], plainState[v][s])
                  << "block " << block << " voice " << v << " section " << s;
            }
          }
        }
      }
    }
  }
}

}  // namespace
