#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

// Each switches one effect on with settings that make it clearly audible.
using Settings = void (*)(EffectChainSettings&);
void withFlanger(EffectChainSettings& s) { s.flangerOn = true, s.flanger = {0.004f, 0.9f, 0.6f, 0.6f, true}; }
void withPhaser(EffectChainSettings& s) { s.phaserOn = true, s.phaser = {2.0f, 0.5f}; }
void withDistortion(EffectChainSettings& s) { s.distortionOn = true, s.distortion = {0.3f, 0.4f, 0.6f, 0.9f}; }
void withDelay(EffectChainSettings& s) { s.delayOn = true, s.delay = {3, 5, 0.5f}; }
void withReverb(EffectChainSettings& s) { s.reverbOn = true, s.reverb = {0.5f, 0.3f, 0.3f, 0.4f, 0.8f}; }

std::vector<float> noiseSignal(std::size_t frames, uint32_t seed) {
  Noise noise(seed);
  std::vector<float> signal(frames);
  for (float& v : signal) v = noise.next(0.8f);
  return signal;
}

// With all five off the block passes unchanged, whatever their settings say.
TEST(EffectChain, EffectsOffLeaveTheBlockUnchanged) {
  Chain chain;
  for (Settings settings : {withFlanger, withPhaser, withDistortion, withDelay, withReverb}) settings(chain.settings);
  EffectChainSettings& s = chain.settings;
  s.flangerOn = s.phaserOn = s.distortionOn = s.delayOn = s.reverbOn = false;
  std::vector<float> left = noiseSignal(8 * kFrames, 1), right = noiseSignal(8 * kFrames, 2);
  std::vector<float> outLeft = left, outRight = right;
  process(chain, outLeft, outRight);
  EXPECT_EQ(outLeft, left);
  EXPECT_EQ(outRight, right);
  EXPECT_EQ(chain.state->delay.leftLine, nullptr) << "the delay never ran";
}

// The chain runs flanger, phaser, distortion, delay and reverb in that order: it gives
// the same output as the five effects applied one after the other, and a different
// one in any other order of neighbours (delay and reverb are both linear, so for that
// pair only the rounding differs).
TEST(EffectChain, RunsTheEffectsInOrder) {
  const Settings order[] = {withFlanger, withPhaser, withDistortion, withDelay, withReverb};
  auto render = [&](const Settings* sequence, int count, bool together) {
    std::vector<float> left = noiseSignal(40 * kFrames, 3), right = noiseSignal(40 * kFrames, 4);
    if (together) {
      Chain chain;
      for (int i = 0; i < count; ++i) sequence[i](chain.settings);
      process(chain, left, right);
    } else {
      for (int i = 0; i < count; ++i) {
        Chain chain;
        sequence[i](chain.settings);
        process(chain, left, right);
      }
    }
    return left;
  };
  const std::vector<float> chained = render(order, 5, true);
  EXPECT_EQ(chained, render(order, 5, false));
  for (int i = 0; i + 1 < 5; ++i) {
    Settings swapped[5] = {order[0], order[1], order[2], order[3], order[4]};
    std::swap(swapped[i], swapped[i + 1]);
    EXPECT_NE(chained, render(swapped, 5, false)) << "swapping effects " << i << " and " << i + 1;
  }
}

// Only the delay on: the mix is replaced by input plus echoes. Switching the delay off
// freezes its line; switched back on, the old echo arrives where it left off.
TEST(EffectChain, DelayOffFreezesItsTail) {
  Chain chain;
  chain.settings.delayOn = true;
  chain.settings.delay = {10, 10, 0.5f};  // 441 frames: first echo at 440
  chain.left[0] = chain.right[0] = 1.0f;
  chain.run();
  EXPECT_EQ(chain.left[0], 1.0f);
  chain.settings.delayOn = false;
  for (int block = 0; block < 5; ++block) {
    chain.clear();
    chain.run();
    EXPECT_EQ(std::vector<float>(chain.left, chain.left + kFrames), std::vector<float>(kFrames, 0.0f));
  }
  chain.settings.delayOn = true;
  chain.clear();
  chain.run();
  for (int n = 0; n < kFrames; ++n) EXPECT_EQ(chain.left[n], n == 440 - kFrames ? 0.5f : 0.0f) << n;
}

// After the input stops every effect's output reaches exact zeros and stays there.
// Stored values are flushed, so no state ever holds a subnormal; the flanger, the
// distortion and the delay never even output one. Block counts measured: flanger 7,
// phaser 115, distortion 1, delay 112, reverb 3028, all five 3084.
TEST(EffectChain, TailsDecayToExactZeros) {
  const Settings all = [](EffectChainSettings& s) {
    for (Settings settings : {withFlanger, withPhaser, withDistortion, withDelay, withReverb}) settings(s);
  };
  struct Case {
    const char* name;
    Settings settings;
    int maximumBlocks;
    bool outputFlushed;
  };
  const Case cases[] = {{"flanger", withFlanger, 20, true}, {"phaser", withPhaser, 250, false},
                        {"distortion", withDistortion, 2, true}, {"delay", withDelay, 150, true},
                        {"reverb", withReverb, 4000, false}, {"all", all, 4000, false}};
  for (const Case& c : cases) {
    Chain chain;
    c.settings(chain.settings);
    std::vector<float> left = noiseSignal(8 * kFrames, 5), right = noiseSignal(8 * kFrames, 6);
    process(chain, left, right);
    int block = 0, silentBlocks = 0;
    for (; silentBlocks < 3 && block < c.maximumBlocks + 3; ++block) {
      chain.clear();
      chain.run();
      bool silent = true;
      for (int n = 0; n < kFrames; ++n) {
        silent = silent && chain.left[n] == 0.0f && chain.right[n] == 0.0f;
        if (c.outputFlushed) {
          ASSERT_FALSE(isSubnormal(chain.left[n]) || isSubnormal(chain.right[n])) << c.name;
        }
      }
      silentBlocks = silent ? silentBlocks + 1 : 0;
      const PhaserState& phaser = chain.state->phaser;
      ASSERT_FALSE(isSubnormal(phaser.leftMemory) || isSubnormal(phaser.rightMemory)) << c.name;
      for (const auto& stage : phaser.stageMemories) ASSERT_FALSE(isSubnormal(stage[0]) || isSubnormal(stage[1]));
      for (const ReverbComb& comb : chain.effects->reverb.combs) ASSERT_FALSE(isSubnormal(comb.filterStore));
    }
    EXPECT_EQ(silentBlocks, 3) << c.name << " still sounds after " << block << " blocks";
  }
}

// The chain's only allocations are the delay output pair and the delay lines, made by
// its first block; later blocks allocate nothing, whatever the settings do.
TEST(EffectChain, AllocatesNothingAfterItsFirstBlock) {
  if (!allocation_counter::available()) GTEST_SKIP() << "allocation counting needs the plain C library allocator";
  Chain chain;
  for (Settings settings : {withFlanger, withPhaser, withDistortion, withDelay, withReverb}) settings(chain.settings);
  Noise noise;
  chain.run();
  const long before = allocation_counter::count();
  for (int block = 0; block < 200; ++block) {
    chain.settings.distortion.mode = block % 50 < 25 ? 0.3f : 0.9f;  // tanh and table modes
    chain.settings.distortion.drive = (block % 7) / 7.0f;            // table rebuilds
    chain.settings.delay.leftTime = block % 11;                      // delay time changes
    chain.settings.flanger.stereo = block % 2 != 0;                  // flanger mono and stereo
    for (int n = 0; n < kFrames; ++n) chain.left[n] = noise.next(0.9f), chain.right[n] = noise.next(0.9f);
    chain.run();
  }
  EXPECT_EQ(allocation_counter::count(), before);
}

}  // namespace
