/*
 * Drives envelope 1 of a ModuleSet one block at a time through evaluate, and checks stage changes,
 * levels and output against fixed block counts and values. Parameters are set through the module
 * set's parameter block from index 152 on. EnvelopeState carries the level and stage between
 * calls: evaluate advances it by one block and returns the shaped output, while release and
 * isFinished act on the state alone. Each test builds its state directly at the stage it needs.
 */
#include "synth/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "synth/module_set.h"

namespace {

// Envelope 1 of a fresh module set; every other parameter keeps its min.
class EnvelopeTest : public ::testing::Test {
 protected:
  // Offsets from 152: 0 attack, 1 decay, 2 sustain, 3 release, 4 curve, 5 peak. A change is read
  // by the next evaluate.
  void set(int offset, float value) { moduleSet.parameters.setValue(152 + offset, value); }
  void setShape(float attack, float decay, float sustain, float release, float peak) {
    set(0, attack), set(1, decay), set(2, sustain), set(3, release), set(5, peak);
  }
  // Evaluations until the stage differs from `stage`.
  int blocksInStage(EnvelopeState& state, int32_t stage, int limit = 10000) {
    // The count includes the evaluation that leaves the stage. A stage that never ends returns the
    // limit instead of looping forever.
    int blocks = 0;
    while (state.stage == stage && blocks < limit) {
      envelope().evaluate(state);
      ++blocks;
    }
    return blocks;
  }
  // Always envelopes[0], the one at parameter 152.
  const Envelope& envelope() { return moduleSet.envelopes[0]; }

  ModuleSet moduleSet;
};

TEST_F(EnvelopeTest, AttackReachesThePeakAfterTheDocumentedBlockCounts) {
  struct Case {
    float attack;
    int blocks;
  };
  // Even attack 0 takes 2 blocks to reach the peak.
  for (const Case& c : {Case{0.0f, 2}, Case{0.1f, 9}, Case{1.0f, 632}}) {
    setShape(c.attack, 0.5f, 0.5f, 0.5f, 1.0f);
    EnvelopeState state{0.0f, EnvelopeState::kAttack};
    EXPECT_EQ(blocksInStage(state, EnvelopeState::kAttack), c.blocks) << "attack " << c.attack;
    // The attack lands exactly on the peak of 1.0 rather than passing it.
    EXPECT_EQ(state.level, 1.0f);
    EXPECT_EQ(state.stage, EnvelopeState::kDecay);
  }
}

TEST_F(EnvelopeTest, ReleaseFromFullLevel) {
  struct Case {
    float release;
    int minBlocks, maxBlocks;
  };
  for (const Case& c : {Case{0.0f, 7, 8}, Case{1.0f, 2520, 2530}}) {
    // With sustain 1 and the state starting at full level, the release starts from 1.0.
    setShape(0.0f, 0.0f, 1.0f, c.release, 1.0f);
    EnvelopeState state{1.0f, EnvelopeState::kRelease};
    const int blocks = blocksInStage(state, EnvelopeState::kRelease);
    EXPECT_GE(blocks, c.minBlocks) << "release " << c.release;
    EXPECT_LE(blocks, c.maxBlocks) << "release " << c.release;
    EXPECT_EQ(state.level, 0.0f);
    EXPECT_TRUE(Envelope::isFinished(state));
    // A finished envelope keeps returning 0.
    EXPECT_EQ(envelope().evaluate(state), 0.0f);
  }
}

TEST_F(EnvelopeTest, DecayZeroReachesSustainInOneBlock) {
  setShape(0.0f, 0.0f, 0.25f, 0.5f, 1.0f);
  EnvelopeState state{1.0f, EnvelopeState::kDecay};
  envelope().evaluate(state);
  EXPECT_EQ(state.stage, EnvelopeState::kSustain);
  EXPECT_EQ(state.level, 0.25f);
}

TEST_F(EnvelopeTest, SustainZeroHoldsInSustainUntilReleased) {
  // The decay reaches a sustain of 0 but the stage stays sustain; the envelope is not finished
  // until it is released.
  setShape(0.0f, 0.3f, 0.0f, 0.0f, 1.0f);
  EnvelopeState state{0.0f, EnvelopeState::kAttack};
  for (int i = 0; i < 5000; ++i) envelope().evaluate(state);
  EXPECT_EQ(state.stage, EnvelopeState::kSustain);
  EXPECT_EQ(state.level, 0.0f);
  EXPECT_FALSE(Envelope::isFinished(state));
  Envelope::release(state);
  envelope().evaluate(state);
  EXPECT_TRUE(Envelope::isFinished(state));
}

TEST_F(EnvelopeTest, LowPeakDecaysToSustainTimesPeakThenRisesToSustain) {
  // Worked trace with peak 0.5: the attack ends at 0.5, the decay falls to sustain × peak = 0.25,
  // then the level climbs back to the sustain value of 0.5.
  setShape(0.0f, 0.0f, 0.5f, 0.5f, 0.5f);
  EnvelopeState state{0.0f, EnvelopeState::kAttack};
  envelope().evaluate(state);
  EXPECT_EQ(state.level, 0.5f);
  envelope().evaluate(state);
  EXPECT_EQ(state.stage, EnvelopeState::kSustain);
  EXPECT_EQ(state.level, 0.25f);
  envelope().evaluate(state);  // |D| = 1 per block, capped at the sustain level
  EXPECT_EQ(state.level, 0.5f);
}

TEST_F(EnvelopeTest, ReleaseDuringAttackStartsFromTheCurrentLevel) {
  setShape(0.1f, 0.5f, 0.5f, 1.0f, 1.0f);
  EnvelopeState state{0.0f, EnvelopeState::kAttack};
  envelope().evaluate(state);
  const float reached = state.level;
  // From the case above, attack 0.1 reaches the peak in 9 blocks, so one block passes 0.1 but
  // stops short of 1.
  EXPECT_GT(reached, 0.1f);
  Envelope::release(state);
  envelope().evaluate(state);
  EXPECT_LT(state.level, reached);
  // The release continues from the reached level, with no jump, and release 1.0 drops it by less
  // than 0.001 in a block.
  EXPECT_GT(state.level, reached - 0.001f);
}

TEST_F(EnvelopeTest, CurveSetsTheExponent) {
  struct Case {
    float curve;
    float exponent;
  };
  for (const Case& c : {Case{0.5f, 1.0f}, Case{0.64f, 3.8f}, Case{1.0f, 11.0f}, Case{0.0f, 0.1f}}) {
    set(4, c.curve);
    // An idle envelope keeps its level, so the output shows the curve alone.
    EnvelopeState state{0.5f, EnvelopeState::kIdle};
    // Output is level^exponent. For example, curve 1.0 gives 0.5^11 ≈ 0.000488, and curve 0.5
    // gives the level unchanged.
    EXPECT_NEAR(envelope().evaluate(state), std::pow(0.5, c.exponent), 1e-6) << "curve " << c.curve;
    EnvelopeState silent{0.0f, EnvelopeState::kIdle};
    // A zero level stays zero at every exponent tested.
    EXPECT_EQ(envelope().evaluate(silent), 0.0f);
  }
}

// Changes between blocks take effect at the next block, as on a fresh module set: the
// parameters (attack, curve) and the time scale.
TEST_F(EnvelopeTest, ChangesBetweenBlocksTakeEffectAtTheNextBlock) {
  setShape(0.8f, 0.5f, 0.5f, 0.5f, 1.0f);
  EnvelopeState state{0.0f, EnvelopeState::kAttack};
  // Five blocks give a state that has moved off zero to continue from.
  for (int block = 0; block < 5; ++block) envelope().evaluate(state);
  const auto fresh = std::make_unique<ModuleSet>();
  const struct {
    int offset;
    float value;
    float timeScale;
  } changes[] = {{0, 0.3f, 0.0256f}, {4, 0.9f, 0.0256f}, {-1, 0.0f, 0.05f}};  // -1: the time scale alone
  for (const auto& c : changes) {
    if (c.offset >= 0) set(c.offset, c.value);
    moduleSet.envelopes[0].timeScale = c.timeScale;
    for (int offset = 0; offset < 6; ++offset)
      fresh->parameters.setPosition(152 + offset, moduleSet.parameters[152 + offset].position);
    Envelope reference(*fresh, 0);
    reference.timeScale = c.timeScale;
    // Both envelopes start from the same level and stage, so their outputs and levels must match
    // exactly.
    EnvelopeState copy = state;
    EXPECT_EQ(envelope().evaluate(state), reference.evaluate(copy)) << c.offset << " " << c.timeScale;
    EXPECT_EQ(state.level, copy.level);
  }
}

}  // namespace
