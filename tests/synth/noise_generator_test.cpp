/*
 * Tests the noise generator that reads the shared noiseTable into a voice's stereo block.
 * renderNoise(memory, voice, buffer) draws from a readPosition shared by every voice of the module
 * set, ramps each channel's level from memory toward a target across the block, stores the target
 * back into memory and reports whether the noise sounds. noiseSilent decides from the gate or from
 * a selected envelope. buildSharedTables must run before any render. Parameters 86 to 90 set the
 * type, level, LFO select, envelope select and pan.
 */
#include "synth/noise_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/envelope.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"
#include "synth/voice.h"

namespace {

// A 256-frame stereo block that owns its arrays.
struct Block {
  // The fill value lets a test see whether a render touched the buffer at all.
  explicit Block(float fill = 0.0f) : left(256, fill), right(256, fill) {}
  StereoBuffer buffer() { return {left.data(), right.data()}; }
  std::vector<float> left, right;
};

// White noise at level 1, pan 0.5 (linear), on two held voices.
class NoiseGeneratorTest : public testing::Test {
 protected:
  void SetUp() override {
    buildSharedTables();
    set(86, 1.0f);  // white
    set(87, 1.0f);
    set(90, 0.5f);
    // Both voices are held (gate 1) at level 1.
    for (Voice* v : {&a, &b}) v->gate = 1, v->level = 1.0f;
  }

  void set(int index, float value) { moduleSet.parameters.setValue(index, value); }
  NoiseGenerator& noise() { return moduleSet.noise; }

  ModuleSet moduleSet;
  Voice a, b;
};

TEST_F(NoiseGeneratorTest, TableIsNotSilent) {
  int nonzero = 0;
  // The test only requires more than 60000 nonzero entries in the table.
  for (int i = 0; i < kNoiseTableSize; ++i) nonzero += noiseTable[i] != 0.0f;
  EXPECT_GT(nonzero, 60000);
}

// Voices draw consecutive 512-entry stretches (left, right interleaved); after 128
// voice-blocks the read position is back at 0.
TEST_F(NoiseGeneratorTest, VoicesShareOneStream) {
  Block first, second;
  // Level 1 at linear pan 0.5 gives a target of 0.5 per channel; memory already holds it, so there
  // is no ramp and each sample is exactly the table value × 0.5.
  a.state.noiseLevelMemory[0] = a.state.noiseLevelMemory[1] = 0.5f;  // already at target: flat level
  b.state.noiseLevelMemory[0] = b.state.noiseLevelMemory[1] = 0.5f;
  ASSERT_TRUE(noise().renderNoise(a.state.noiseLevelMemory, a, first.buffer()));
  // One block uses 512 entries: 256 frames × 2 channels, interleaved.
  EXPECT_EQ(noise().readPosition, 512u);
  ASSERT_TRUE(noise().renderNoise(b.state.noiseLevelMemory, b, second.buffer()));
  EXPECT_EQ(noise().readPosition, 1024u);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(first.left[i], noiseTable[2 * i] * 0.5f) << i;
    ASSERT_EQ(first.right[i], noiseTable[2 * i + 1] * 0.5f) << i;
    ASSERT_EQ(second.left[i], noiseTable[512 + 2 * i] * 0.5f) << i;
    ASSERT_EQ(second.right[i], noiseTable[513 + 2 * i] * 0.5f) << i;
  }
  // Blocks 2 to 127 complete 128 blocks of 512, that is 65536 entries, after which the position is
  // back at 0.
  for (int n = 2; n < 128; ++n) {
    Block scratch;
    noise().renderNoise(a.state.noiseLevelMemory, a, scratch.buffer());
  }
  EXPECT_EQ(noise().readPosition, 0u);
}

// Every note fades its noise in over the first block, from 0.
TEST_F(NoiseGeneratorTest, FirstBlockFadesIn) {
  set(90, 0.0f);  // all left
  Block block;
  noise().renderNoise(a.state.noiseLevelMemory, a, block.buffer());
  EXPECT_EQ(a.state.noiseLevelMemory[0], 1.0f);
  EXPECT_EQ(a.state.noiseLevelMemory[1], 0.0f);
  for (int i = 0; i < 256; ++i) {
    // Pan 0 puts the whole level of 1 on the left and 0 on the right. The ramp from memory 0 rises
    // by 1/256 = 0.00390625 per sample, so sample i gets i/256 and never reaches 1 within the
    // block.
    ASSERT_EQ(block.left[i], noiseTable[2 * i] * (static_cast<float>(i) * 0.00390625f)) << i;
    ASSERT_EQ(block.right[i], 0.0f) << i;
  }
}

// Types 3..6 add nothing and leave the stream alone, yet sound; type 0 does nothing at all.
TEST_F(NoiseGeneratorTest, TypesWithoutSound) {
  for (int type = 0; type <= 6; ++type) {
    if (type == 1 || type == 2) continue;
    SCOPED_TRACE(type);
    set(86, static_cast<float>(type));
    Block block(0.25f);
    // Memory starts at 0.125, away from the 0.5 target, so a write is visible. Type 0 returns
    // false and leaves memory as it is. Types 3 to 6 return true and store 0.5, but leave the
    // buffer and readPosition untouched.
    float memory[2] = {0.125f, 0.125f};
    const uint32_t position = noise().readPosition;
    EXPECT_EQ(noise().renderNoise(memory, a, block.buffer()), type != 0);
    EXPECT_EQ(noise().readPosition, position);
    EXPECT_EQ(memory[0], type == 0 ? 0.125f : 0.5f);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(block.left[i] == 0.25f && block.right[i] == 0.25f) << i;
  }
}

// The level LFO multiplies plainly; a negative output clamps the level to 0.
TEST_F(NoiseGeneratorTest, LevelModulation) {
  struct Case {
    float lfoSelect, envelopeSelect, lfo, envelope, expectedLeft;
  };
  const Case cases[] = {
      {1, 0, -0.5f, 0.0f, 0.0f},  {1, 0, 0.5f, 0.0f, 0.25f}, {0, 2, 0.0f, 0.5f, 0.25f},
      {3, 2, 2.0f, 0.5f, 0.5f},   {0, 0, 9.0f, 9.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lfo " << c.lfo << " envelope " << c.envelope);
    set(88, c.lfoSelect), set(89, c.envelopeSelect);
    // Selector s reads output (s + 3) % 4, so 1 reads index 0 and 3 reads index 2. With select 0
    // the values of 9 are ignored. The case of LFO 2 and envelope 0.5 gives 0.5 × 2 × 0.5 = 0.5,
    // so an LFO above 1 is not clamped.
    a.state.lfoOutput[static_cast<int>(c.lfoSelect + 3) % 4] = c.lfo;
    a.state.envelopeOutput[static_cast<int>(c.envelopeSelect + 3) % 4] = c.envelope;
    float memory[2] = {0.0f, 0.0f};
    Block block;
    noise().renderNoise(memory, a, block.buffer());
    EXPECT_EQ(memory[0], c.expectedLeft);
    EXPECT_EQ(memory[1], c.expectedLeft);
    // A zero target ramps from 0 to 0, so the whole block stays zero.
    if (c.expectedLeft == 0.0f) {
      for (float v : block.left) ASSERT_EQ(v, 0.0f);
    }
  }
}

TEST_F(NoiseGeneratorTest, SilenceFollowsEnvelopeOrGate) {
  struct Case {
    float envelopeSelect;
    uint8_t gate;
    int32_t stage;
    bool silent;
  };
  const Case cases[] = {
      {0, 1, EnvelopeState::kIdle, false},    {0, 0, EnvelopeState::kSustain, true},
      {2, 0, EnvelopeState::kRelease, false}, {2, 1, EnvelopeState::kIdle, true},
  };
  for (const Case& c : cases) {
    set(89, c.envelopeSelect);
    a.gate = c.gate;
    // Envelope select 2 reads envelopeStates[1]. With select 0 the gate decides, so gate 0 is
    // silent even in sustain. With select 2 the stage decides, so release sounds with gate 0 and
    // idle is silent with gate 1.
    a.state.envelopeStates[1] = {0.5f, c.stage};
    EXPECT_EQ(noise().noiseSilent(a), c.silent) << "select " << c.envelopeSelect << " gate " << int(c.gate);
  }
}

// Pink noise: the same stream gives the same samples to the bit; the filter leaves
// strongly correlated neighbours where white noise has none.
TEST_F(NoiseGeneratorTest, PinkIsDeterministicAndLowPassed) {
  set(86, 2.0f);
  // A second module set with its own stream and filter state, given the same settings and rendered
  // in lockstep, must match bit for bit.
  ModuleSet other;
  other.parameters.setValue(86, 2.0f), other.parameters.setValue(87, 1.0f), other.parameters.setValue(90, 0.5f);
  std::vector<float> pink;
  for (int n = 0; n < 64; ++n) {
    Block x, y;
    noise().renderNoise(a.state.noiseLevelMemory, a, x.buffer());
    other.noise.renderNoise(b.state.noiseLevelMemory, b, y.buffer());
    ASSERT_EQ(x.left, y.left) << n;
    ASSERT_EQ(x.right, y.right) << n;
    // Block 0 is the fade-in, so it is left out of the measured signal.
    if (n > 0) pink.insert(pink.end(), x.left.begin(), x.left.end());
  }
  // Σ s[i]·s[i-1] / Σ s[i]² is near 0 for uncorrelated samples and near 1 for slowly moving ones.
  auto lagOneCorrelation = [](const std::vector<float>& s) {
    double num = 0, den = 0;
    for (size_t i = 1; i < s.size(); ++i) num += double(s[i]) * s[i - 1], den += double(s[i]) * s[i];
    return num / den;
  };
  std::vector<float> white(noiseTable, noiseTable + 16384);
  EXPECT_GT(lagOneCorrelation(pink), 0.5);
  EXPECT_LT(std::fabs(lagOneCorrelation(white)), 0.05);
}

}  // namespace
