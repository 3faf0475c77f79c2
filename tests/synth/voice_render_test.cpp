#include "synth/voice_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "synth/instrument.h"
#include "synth/module_set.h"
#include "synth/voice.h"
#include "synth/test_sounds.h"

namespace {

struct Block {
  float left[256] = {};
  float right[256] = {};
  StereoBuffer buffer() { return StereoBuffer{left, right}; }
};

// A held note on a fresh module set.
struct VoiceFixture {
  VoiceFixture() {
    voice.moduleSet = &moduleSet;
    voice.active = 1;
    voice.gate = 1;
    voice.frequency = voice.targetFrequency = 440.0f;
  }
  ParameterBlock& parameters() { return moduleSet.parameters; }
  bool render(Block& block) { return renderVoice(moduleSet, voice, block.buffer(), 44100); }

  ModuleSet moduleSet;
  Voice voice;
};

TEST(RenderVoice, VoiceWithEverySourceOffEndsOnItsFirstBlock) {
  VoiceFixture f;
  f.parameters().setValue(0, 20.0f);
  f.parameters().setValue(176, 1.0f);
  Block block;
  EXPECT_FALSE(f.render(block));
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(block.left[i], 0.0f);
    ASSERT_EQ(block.right[i], 0.0f);
  }
  const float blockSeconds = 256.0f / 44100.0f;
  EXPECT_EQ(f.voice.state.age, blockSeconds);
  EXPECT_EQ(f.voice.state.runTime, blockSeconds);
  // The scratch pair exists from the first block on, 16-byte aligned.
  EXPECT_EQ(f.voice.state.scratchCapacity, 256);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.voice.state.scratchLeft) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.voice.state.scratchRight) % 16, 0u);
}

TEST(RenderVoice, OutputGain) {
  // Three module sets with the same white noise (each stream starts at entry 0).
  struct Case {
    float value;
    double ratio;  // to the gain at 0, which is 0.1
  };
  Block reference;
  for (const Case& c : {Case{0.0f, 1.0}, Case{-20.0f, 0.01}, Case{20.0f, 100.0}}) {
    VoiceFixture f;
    f.parameters().setValue(86, 1.0f);
    f.parameters().setValue(87, 1.0f);
    f.parameters().setValue(90, 0.5f);
    f.parameters().setValue(0, c.value);
    Block block;
    EXPECT_TRUE(f.render(block));
    if (c.value == 0.0f) reference = block;
    double energy = 0.0;
    for (int i = 0; i < 256; ++i) {
      energy += std::fabs(block.left[i]);
      ASSERT_NEAR(block.left[i], reference.left[i] * c.ratio, 1e-5 * std::fabs(reference.left[i] * c.ratio) + 1e-30);
      ASSERT_NEAR(block.right[i], reference.right[i] * c.ratio, 1e-5 * std::fabs(reference.right[i] * c.ratio) + 1e-30);
    }
    EXPECT_GT(energy, 0.0);
  }
}

TEST(RenderVoice, UnisonCopiesTakeOppositeOffsetsLeftAndRight) {
  VoiceFixture f;
  ParameterBlock& p = f.parameters();
  setPlainOscillator(p, 0, 1.0f, 1.0f, 0.3f);  // sine, level 1, linear pan at 0.3
  p.setValue(5, 2.0f);
  p.setValue(242, 1.0f);  // pan step 0.5: copy 1 moves by 0.25 x 0.5
  f.voice.state.oscillatorStates[7].phase = 7.0f;  // oscillator 1 of copy 2: unused
  Block block;
  EXPECT_TRUE(f.render(block));
  const OscillatorState* states = f.voice.state.oscillatorStates;
  EXPECT_FLOAT_EQ(states[0].leftLevel, 0.7f);
  EXPECT_FLOAT_EQ(states[0].rightLevel, 0.3f);
  EXPECT_FLOAT_EQ(states[3].leftLevel, 1.0f - (0.3f + 0.125f));
  EXPECT_FLOAT_EQ(states[3].rightLevel, 0.3f - 0.125f);
  EXPECT_EQ(states[6].leftLevel, 0.0f);
  EXPECT_EQ(states[7].phase, 7.0f);

  p.setValue(5, 9.0f);
  EXPECT_TRUE(f.render(block));
  EXPECT_GT(states[24].rightLevel, 0.0f);  // copy 8 of oscillator 0
  EXPECT_EQ(states[26].rightLevel, 0.0f);  // oscillator 2 is off
}

TEST(RenderVoice, FilterRouting) {
  struct Case {
    float routing;
    float lowPass;
    bool silent;
  };
  // Parallel with no slot leaves nothing; serial with no slot leaves the block as it was.
  for (const Case& c : {Case{1.0f, 0.0f, true}, Case{0.0f, 0.0f, false}, Case{1.0f, 1.0f, false}}) {
    VoiceFixture f;
    setPlainOscillator(f.parameters(), 0, 2.0f, 1.0f, 0.5f);  // rising saw
    f.parameters().setValue(1, c.routing);
    f.parameters().setValue(176, c.lowPass);
    f.parameters().setValue(177, 100.0f);
    Block block;
    EXPECT_TRUE(f.render(block));
    float loudest = 0.0f;
    for (int i = 0; i < 256; ++i) loudest = std::fmax(loudest, std::fabs(block.left[i]));
    EXPECT_EQ(loudest == 0.0f, c.silent) << "routing " << c.routing << ", low-pass " << c.lowPass;
  }
}

// Through a whole instrument: with one slot on, the parallel routing (the slot's output
// added into the cleared voice block) gives exactly the serial result.
TEST(RenderVoice, ParallelRoutingWithOneSlotEqualsSerial) {
  constexpr int kOnOff[4] = {176, 183, 190, 196};
  constexpr int kFrequency[4] = {177, 184, 191, 197};
  constexpr int kQ[4] = {178, 185, 193, 198};
  constexpr int kBandPassGain = 192;
  constexpr int kFrames = 256;
  auto render = [&](int slot, float routing) {
    auto instrument = std::make_unique<Instrument>();
    ParameterBlock& p = instrument->parameters();
    const std::pair<int, float> sound[] = {{0, 10}, {5, 1}, {18, 2}, {26, 1}, {36, 0.3f},  // a rising saw
                                           {32, 0}, {33, 0}, {34, 0}, {35, 0}};
    for (const auto& [index, value] : sound) p.setValue(index, value);
    p.setValue(1, routing);
    p.setValue(kOnOff[slot], 1);
    p.setValue(kFrequency[slot], 30);
    p.setValue(kQ[slot], 0.7f);
    p.setValue(kBandPassGain, 6);
    instrument->noteOn(60, 100);
    std::vector<float> out;
    for (int block = 0; block < 8; ++block) {
      instrument->renderBlock();
      const StereoBuffer& mix = instrument->channels[0].mix;
      out.insert(out.end(), mix.left, mix.left + kFrames);
      out.insert(out.end(), mix.right, mix.right + kFrames);
    }
    return out;
  };
  for (int slot = 0; slot < 4; ++slot) {
    const std::vector<float> serial = render(slot, 0), parallel = render(slot, 1);
    EXPECT_EQ(parallel, serial) << "slot " << slot;
    EXPECT_GT(*std::max_element(serial.begin(), serial.end()), 0.05f) << "slot " << slot;
  }
}

}  // namespace
