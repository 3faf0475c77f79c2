// Five-stage envelope (attack, decay, sustain, release, idle) run once per block.
#pragma once
#include <cstdint>

#include "base/maths.h"

class ModuleSet;

struct EnvelopeState {
  static constexpr int32_t kAttack = 0;
  static constexpr int32_t kDecay = 1;
  static constexpr int32_t kSustain = 4;
  static constexpr int32_t kRelease = 5;
  static constexpr int32_t kIdle = 6;

  float level;
  int32_t stage;
};

class Envelope {
 public:
  Envelope(ModuleSet& owner, int32_t index) : moduleSet(owner), index(index) {}

  // Advances the state by one block and returns the block's output.
  float evaluate(EnvelopeState& state) const;
  // The same, with the voice's cache of the curve (its level often stays the same).
  float evaluate(EnvelopeState& state, maths::FloatPowerCache& curve) const;

  static void trigger(EnvelopeState& state) { state.stage = EnvelopeState::kAttack; }
  static void release(EnvelopeState& state) { state.stage = EnvelopeState::kRelease; }
  static void reset(EnvelopeState& state) { state.stage = EnvelopeState::kIdle, state.level = 0.0f; }
  static bool isFinished(const EnvelopeState& state) { return state.stage == EnvelopeState::kIdle; }

  ModuleSet& moduleSet;
  int32_t index;
  float timeScale = 0.0256f;

 private:
  // What a block needs from the parameters and the time scale.
  struct Settings {
    double attackStep, decayStep, releaseStep, target;
    double peak;
    float exponent;
  };

  // Advances the state by one block; returns the exponent of the output curve.
  float advance(EnvelopeState& state) const;
  // The settings, worked out again only when the parameters or the time scale changed.
  const Settings& settings() const;

  mutable Settings settings_{};
  mutable bool settingsValid_ = false;
  mutable uint64_t settingsRevision_ = 0;
  mutable float settingsTimeScale_ = 0.0f;
};
