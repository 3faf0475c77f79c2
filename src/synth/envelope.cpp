/*
 * Runs one envelope over a voice's state, one step per block. settings() turns the module set's
 * six parameters into per-block steps and caches them against the parameter revision and the time
 * scale. advance() moves the level through the stages, and evaluate() raises the level to the
 * curve exponent.
 */
#include "synth/envelope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/maths.h"
#include "synth/module_set.h"

const Envelope::Settings& Envelope::settings() const {
  const ParameterBlock& parameters = moduleSet.parameters;
  // memcmp compares the float's bytes, so a NaN time scale matches itself, while 0.0 against -0.0
  // counts as a change.
  if (settingsValid_ && settingsRevision_ == parameters.revision() &&
      std::memcmp(&settingsTimeScale_, &timeScale, sizeof timeScale) == 0)
    return settings_;
  settingsValid_ = true;
  settingsRevision_ = parameters.revision();
  settingsTimeScale_ = timeScale;

  // Each envelope owns six consecutive parameters from 152, so envelope 2 reads 164 to 169.
  const int base = 152 + 6 * index;
  const float attack = parameters.getValue(base);
  const float decay = parameters.getValue(base + 1);
  const float sustain = parameters.getValue(base + 2);
  const float releaseTime = parameters.getValue(base + 3);
  const float curve = parameters.getValue(base + 4);
  const float peak = parameters.getValue(base + 5);

  // Per-block increments from the logarithms of the squared times, in double.
  const double scale = timeScale;
  const double k = 0.94f;
  const double minimum = 1e-9f;
  const double attackSquared = static_cast<double>(attack) * attack;
  const double decaySquared = static_cast<double>(decay) * decay;
  const double releaseSquared = static_cast<double>(releaseTime) * releaseTime;
  Settings& s = settings_;
  // A zero attack is held to 1e-9 before the logarithm; attack 0.5 at scale 0.0256 adds about
  // 0.037 per block.
  s.attackStep = static_cast<float>(-scale * std::log(k * std::max(attackSquared, minimum)));
  // A zero decay skips the logarithm, which would be minus infinity, and steps by -1 per block.
  s.decayStep = decaySquared > 0.0 ? (0.25 * scale) * std::log(k * decaySquared) : -1.0;
  s.releaseStep = (0.25 * scale) * std::log(k * std::max(releaseSquared, minimum));
  s.target = sustain > 0.0f ? sustain : 0.0f;
  s.peak = peak;

  s.exponent = 1.0f;
  // Curve 0.5 leaves the level linear; curve 0 gives exponent 0.1 and curve 1 gives 11.
  if (curve < 0.5f) {
    s.exponent = 1.8f * curve + 0.1f;
  } else if (curve > 0.5f) {
    s.exponent = 20.0f * (curve - 0.5f) + 1.0f;
  }
  return s;
}

float Envelope::advance(EnvelopeState& state) const {
  const Settings& s = settings();
  const double attackStep = s.attackStep, decayStep = s.decayStep, releaseStep = s.releaseStep;
  const double target = s.target, peak = s.peak;

  double level = state.level;
  switch (state.stage) {
    case EnvelopeState::kAttack:
      level = level + attackStep;
      if (level >= peak) {
        level = peak;
        state.stage = EnvelopeState::kDecay;
      }
      break;
    case EnvelopeState::kDecay:
      level = level + decayStep;
      // With sustain 0.5 and peak 0.8, the decay stops at 0.4.
      if (level <= target * peak) {
        level = target * peak;
        state.stage = EnvelopeState::kSustain;
      }
      break;
    case EnvelopeState::kSustain:
      // Moves towards the sustain level itself (not sustain x peak) at the decay rate.
      if (target > level) {
        // decayStep is normally negative, so subtracting it raises the level and adding it lowers
        // it.
        level = std::min(level - decayStep, target);
      } else if (target < level) {
        level = std::max(level + decayStep, target);
      }
      break;
    case EnvelopeState::kRelease:
      level = level + releaseStep;
      if (level <= 0.0) {
        level = 0.0;
        state.stage = EnvelopeState::kIdle;
      }
      break;
    default:
      break;
  }
  state.level = static_cast<float>(level);
  return s.exponent;
}

float Envelope::evaluate(EnvelopeState& state) const {
  const float exponent = advance(state);
  return static_cast<float>(maths::power(state.level, exponent));
}

float Envelope::evaluate(EnvelopeState& state, maths::FloatPowerCache& curve) const {
  const float exponent = advance(state);
  return curve(state.level, exponent);
}
