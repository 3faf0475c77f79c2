#include <gtest/gtest.h>


#include "allocation_counter.h"
#include "effect_fixture.h"

using namespace effect_test;

namespace {

// Settings that make each effect clearly audible.
const Settings kFlanger = {{kFlangerOn, 1}, {245, 0.004f}, {246, 0.9f}, {247, 0.6f}, {248, 0.6f}, {258, 1}};
const Settings kPhaser = {{kPhaserOn, 1}, {213, 2.0f}, {214, 0.5f}};
const Settings kDistortion = {{kDistortionOn, 1}, {216, 0.3f}, {217, 0.4f}, {218, 0.6f}, {219, 0.9f}};
const Settings kDelay = {{kDelayOn, 1}, {221, 3}, {222, 5}, {223, 0.5f}};
const Settings kReverb = {{kReverbOn, 1}, {225, 0.5f}, {226, 0.3f}, {227, 0.3f}, {228, 0.4f}, {229, 0.8f}};

std::vector<float> noiseSignal(std::size_t frames, uint32_t seed) {
  Noise noise(seed);
  std::vector<float> signal(frames);
  for (float& v : signal) v = noise.next(0.8f);
  return signal;
}

// An on/off parameter counts as on only when its integer value is nonzero, so a
// value below 0.5 is off; with all five off the block passes unchanged.
TEST(EffectChain, EffectsOffLeaveTheBlockUnchanged) {
  for (float off : {0.0f, 0.49f}) {
    Chain chain;
    for (const Settings* settings : {&kFlanger, &kPhaser, &kDistortion, &kDelay, &kReverb}) chain.set(*settings);
    for (int on : {kFlangerOn, kPhaserOn, kDistortionOn, kDelayOn, kReverbOn}) chain.set(on, off);
    std::vector<float> left = noiseSignal(8 * kFrames, 1), right = noiseSignal(8 * kFrames, 2);
    std::vector<float> outLeft = left, outRight = right;
    process(chain, outLeft, outRight);
    EXPECT_EQ(outLeft, left) << "off value " << off;
    EXPECT_EQ(outRight, right) << "off value " << off;
    EXPECT_EQ(chain.state->delay.leftLine, nullptr) << "the delay never ran";
  }
}

// The chain runs flanger, phaser, distortion, delay and reverb in that order: it gives
// the same output as the five effects applied one after the other, and a different
// one in any other order of neighbours (delay and reverb are both linear, so for that
// pair only the rounding differs).
TEST(EffectChain, RunsTheEffectsInOrder) {
  const Settings* order[] = {&kFlanger, &kPhaser, &kDistortion, &kDelay, &kReverb};
  auto render = [&](const Settings* const* sequence, int count, bool together) {
    std::vector<float> left = noiseSignal(40 * kFrames, 3), right = noiseSignal(40 * kFrames, 4);
    if (together) {
      Chain chain;
      for (int i = 0; i < count; ++i) chain.set(*sequence[i]);
      process(chain, left, right);
    } else {
      for (int i = 0; i < count; ++i) {
        Chain chain;
        chain.set(*sequence[i]);
        process(chain, left, right);
      }
    }
    return left;
  };
  const std::vector<float> chained = render(order, 5, true);
  EXPECT_EQ(chained, render(order, 5, false));
  for (int i = 0; i + 1 < 5; ++i) {
    const Settings* swapped[5] = {order[0], order[1], order[2], order[3], order[4]};
    std::swap(swapped[i], swapped[i + 1]);
    EXPECT_NE(chained, render(swapped, 5, false)) << "swapping effects " << i << " and " << i + 1;
  }
}

// Only the delay on: the mix is replaced by input plus echoes. Switching the delay off
// freezes its line; switched back on, the old echo arrives where it left off.
TEST(EffectChain, DelayOffFreezesItsTail) {
  Chain chain;
  chain.set({{kDelayOn, 1}, {221, 10}, {222, 10}, {223, 0.5f}});  // 441 frames: first echo at 440
  chain.left[0] = chain.right[0] = 1.0f;
  chain.run();
  EXPECT_EQ(chain.left[0], 1.0f);
  chain.set(kDelayOn, 0);
  for (int block = 0; block < 5; ++block) {
    chain.clear();
    chain.run();
    EXPECT_EQ(std::vector<float>(chain.left, chain.left + kFrames), std::vector<float>(kFrames, 0.0f));
  }
  chain.set(kDelayOn, 1);
  chain.clear();
  chain.run();
  for (int n = 0; n < kFrames; ++n) EXPECT_EQ(chain.left[n], n == 440 - kFrames ? 0.5f : 0.0f) << n;
}

// After the input stops every effect's output reaches exact zeros and stays there.
// Stored values are flushed, so no state ever holds a subnormal; the flanger, the
// distortion and the delay never even output one. Block counts measured: flanger 7,
// phaser 115, distortion 1, delay 112, reverb 3028, all five 3084.
TEST(EffectChain, TailsDecayToExactZeros) {
  Settings all;
  for (const Settings* s : {&kFlanger, &kPhaser, &kDistortion, &kDelay, &kReverb}) {
    all.insert(all.end(), s->begin(), s->end());
  }
  struct Case {
    const char* name;
    Settings settings;
    int maximumBlocks;
    bool outputFlushed;
  };
  const Case cases[] = {{"flanger", kFlanger, 20, true}, {"phaser", kPhaser, 250, false},
                        {"distortion", kDistortion, 2, true}, {"delay", kDelay, 150, true},
                        {"reverb", kReverb, 4000, false}, {"all", all, 4000, false}};
  for (const Case& c : cases) {
    Chain chain;
    chain.set(c.settings);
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
      for (const ReverbComb& comb : chain.modules->reverb.combs) ASSERT_FALSE(isSubnormal(comb.filterStore));
    }
    EXPECT_EQ(silentBlocks, 3) << c.name << " still sounds after " << block << " blocks";
  }
}

// The chain's only allocations are the delay output pair and the delay lines, made by
// its first block; later blocks allocate nothing, whatever the settings do.
TEST(EffectChain, AllocatesNothingAfterItsFirstBlock) {
  if (!allocation_counter::available()) GTEST_SKIP() << "allocation counting needs the plain C library allocator";
  Chain chain;
  for (const Settings* s : {&kFlanger, &kPhaser, &kDistortion, &kDelay, &kReverb}) chain.set(*s);
  Noise noise;
  chain.run();
  const long before = allocation_counter::count();
  for (int block = 0; block < 200; ++block) {
    chain.set(216, block % 50 < 25 ? 0.3f : 0.9f);  // tanh and table modes
    chain.set(217, (block % 7) / 7.0f);              // table rebuilds
    chain.set(221, static_cast<float>(block % 11));  // delay time changes
    chain.set(258, static_cast<float>(block % 2));   // flanger mono and stereo
    for (int n = 0; n < kFrames; ++n) chain.left[n] = noise.next(0.9f), chain.right[n] = noise.next(0.9f);
    chain.run();
  }
  EXPECT_EQ(allocation_counter::count(), before);
}

}  // namespace
