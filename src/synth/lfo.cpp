/*
 * Computes one LFO's block-rate output. evaluate reads the LFO's shape, depth and rate from the
 * four parameters at 136 + 4 * index, and turns the block time into a phase. waveValue maps that
 * phase to a wave value, which is then scaled by depth. LFOs with an index above 0 read a mode at
 * 238 + index that can add this value to the previous LFO's output or multiply the two.
 */
#include "synth/lfo.h"

#include <algorithm>
#include <cmath>

#include "base/maths.h"
#include "synth/module_set.h"
#include "synth/shared_tables.h"

namespace {

// Shapes 1 to 5 are sine, rising ramp (-1 at phase 0), falling ramp, a square that is high for the
// first quarter turn, and a triangle peaking at a quarter turn; 6 to 13 read a wavetable, and any
// other shape gives 0.
float waveValue(int32_t shape, float phase) {
  constexpr float q = maths::kHalfPi;
  switch (shape) {
    case 1:
      return maths::floatSine(phase);  // float(sin(phase)), as the library gives it
    case 2:
      return phase * maths::kInvPi - 1.0f;
    case 3:
      return 1.0f - phase * maths::kInvPi;
    case 4:
      return phase < q ? 1.0f : -1.0f;
    case 5: {
      const float slope = 1.0f / q;
      const float threeQuarters = 3.0f * q;
      if (phase < q) return slope * phase;
      if (phase < threeQuarters) return 1.0f - slope * (phase - q);
      return slope * (phase - threeQuarters) - 1.0f;
    }
    default: {
      if (shape < 6 || shape > 13) return 0.0f;
      // Member 0 of wavetable group shape - 6.
      const double scale = 2047.0 / static_cast<double>(maths::kTwoPi);
      // The phase spans 2047 entries, so phase pi gives 1023.5, which rounds to even as 1024.
      const int32_t entry = maths::roundEven(phase * scale) & (kWavetableSlotSize - 1);
      return wavetableSlot(64 * (shape - 6))[entry];
    }
  }
}

}  // namespace

float Lfo::evaluate(float lfoTime, float previous) const {
  const ParameterBlock& parameters = moduleSet.parameters;
  const int base = 136 + 4 * index;
  const int32_t shape = parameters.getInt(base);
  const float depth = parameters.getValue(base + 3);
  const float rate = parameters.getValue(base + 2);
  const int32_t mode = index > 0 ? parameters.getInt(238 + index) : 0;
  if (shape == 0) return 0.0f;  // an LFO that is off also breaks the chain

  const double twoPi = maths::kTwoPi;
  // The rate is squared into cycles per second: rate 0.5 gives 0.25 Hz, so lfoTime 2 s gives phase
  // pi.
  float phase = static_cast<float>((lfoTime * twoPi) * (static_cast<double>(rate) * rate));
  phase = static_cast<float>(maths::reduceTurn(static_cast<double>(phase), twoPi));

  const float value = waveValue(shape, phase) * depth;
  // Mode 1 adds to the previous LFO and clamps to [-1, 1], mode 2 multiplies by it, and other
  // modes pass the value through; LFO 0 always takes mode 0.
  switch (mode) {
    case 1:
      return std::clamp(value + previous, -1.0f, 1.0f);
    case 2:
      return value * previous;
    default:
      return value;
  }
}
