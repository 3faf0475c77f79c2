#include "synth/waveform_renderers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/maths.h"
#include "dsp/spectral_wavetable.h"
#include "synth/shared_tables.h"

namespace {

constexpr float kTwoPi = maths::kTwoPi;
constexpr double kTwoPiDouble = kTwoPi;

// x rounded to the nearest integer (ties to even), as the low 32 bits of its two's
// complement. Adding 1.5 * 2^52 leaves the rounded integer in the low bits of the
// significand; valid for |x| < 2^31, and any input, even NaN, yields some index,
// so a masked table read can never leave its table.
inline uint32_t nearestIndex(double x) {
  const double shifted = x + 6755399441055744.0;
  uint64_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return static_cast<uint32_t>(bits);
}

inline float clip(float x) { return std::max(std::min(x, 1.0f), -1.0f); }

// Waveforms. Arithmetic ones take the float phase as it is (negative phases
// included); table ones read table[round(p * scale)].

struct ZeroWave {  // waveform 0 never reaches the renderers; this keeps the table total
  static constexpr bool kReadsTable = false;
  explicit ZeroWave(const WaveArgument&) {}
  float value(float) const { return 0.0f; }
};

struct SineWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 4096.0 / kTwoPiDouble;
  explicit SineWave(const WaveArgument&) {}
  // Index 4096 (the last half step below 2 pi) reads entry 0, the sine at 2 pi.
  float read(double p) const { return sineTable[nearestIndex(p * kScale) & (kSineTableSize - 1)]; }
};

struct RisingSawWave {
  static constexpr bool kReadsTable = false;
  explicit RisingSawWave(const WaveArgument&) {}
  float value(float p) const { return p * maths::kInvPi - 1.0f; }
};

struct FallingSawWave {
  static constexpr bool kReadsTable = false;
  explicit FallingSawWave(const WaveArgument&) {}
  float value(float p) const { return 1.0f - p * maths::kInvPi; }
};

struct PulseWave {
  static constexpr bool kReadsTable = false;
  explicit PulseWave(const WaveArgument& argument) : angle(argument.shapeAngle) {}
  float value(float p) const { return p < angle ? 1.0f : -1.0f; }
  float angle;
};

struct TriangleWave {
  static constexpr bool kReadsTable = false;
  static constexpr float kQuarter = maths::kHalfPi;
  static constexpr float kSlope = 1.0f / kQuarter;
  static constexpr float kThreeQuarters = 3.0f * kQuarter;
  explicit TriangleWave(const WaveArgument&) {}
  float value(float p) const {
    if (p < kQuarter) return kSlope * p;
    if (p < kThreeQuarters) return 1.0f - kSlope * (p - kQuarter);
    return kSlope * (p - kThreeQuarters) - 1.0f;
  }
};

// The spectral table loops over entries 0..65535; index 65536 (just below 2 pi)
// reads entry 65536, which lies in the table's zero upper half.
struct SpectralWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 65536.0 / kTwoPiDouble;
  explicit SpectralWave(const WaveArgument& argument) : table(argument.table) {}
  float read(double p) const { return table[nearestIndex(p * kScale) & (SpectralWavetable::kTableSize - 1)]; }
  const float* table;
};

struct SlotWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 2047.0 / kTwoPiDouble;
  explicit SlotWave(const WaveArgument& argument) : table(argument.table) {}
  float read(double p) const { return table[nearestIndex(p * kScale) & (kWavetableSlotSize - 1)]; }
  const float* table;
};

// The value at a phase below 2 pi that is not negative (modes 0 and 1).
template <class Wave>
inline float valueAt(const Wave& wave, float p) {
  if constexpr (Wave::kReadsTable)
    return wave.read(p);
  else
    return wave.value(p);
}

// The value at a phase of magnitude below 2 pi and either sign (mode 2): table
// waveforms first bring a negative phase into [0, 2 pi), without rounding it to float.
template <class Wave>
inline float valueAtSigned(const Wave& wave, float p) {
  if constexpr (Wave::kReadsTable) {
    if (p < 0.0f) {
      const double r = p > -kTwoPi ? static_cast<double>(p) : std::fmod(static_cast<double>(p), kTwoPiDouble);
      double q = r + kTwoPiDouble;
      if (q >= kTwoPiDouble) q = 0.0;
      return wave.read(q);
    }
    return wave.read(p);
  } else {
    return wave.value(p);
  }
}

template <class Wave>
void segmentAdd(float& phase, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
                float drive) {
  const Wave wave(argument);
  const float increment = ramp.increment;
  float p = phase;
  float current = ramp.current;
  for (int32_t i = 0; i < count; ++i) {
    const float y = clip(drive * valueAt(wave, p));
    out[i] = y * current + out[i];
    p = p + w;
    current = current + increment;
  }
  phase = p;
  ramp.current = current;
}

template <class Wave>
void segmentMultiply(float& phase, float w, const WaveArgument& argument, int32_t count, float* out,
                     LevelRamp& ramp, float drive) {
  const Wave wave(argument);
  const float increment = ramp.increment;
  float p = phase;
  float current = ramp.current;
  for (int32_t i = 0; i < count; ++i) {
    const float y = clip(drive * valueAt(wave, p));
    out[i] = (y * current) * out[i];
    p = p + w;
    current = current + increment;
  }
  phase = p;
  ramp.current = current;
}

template <class Wave>
void modulated(float& phase, float w, const WaveArgument& argument, float depth, int32_t count, float* out,
               LevelRamp& ramp, float drive) {
  const Wave wave(argument);
  const float increment = ramp.increment;
  float p = phase;
  float current = ramp.current;
  for (int32_t i = 0; i < count; ++i) {
    const float step = w * (1.0f + depth * out[i]);
    const float y = clip(drive * valueAtSigned(wave, p));
    out[i] = (y * current) * out[i];
    p = static_cast<float>(maths::reduceTurn(static_cast<double>(p) + static_cast<double>(step), kTwoPiDouble));
    current = current + increment;
  }
  phase = p;
  ramp.current = current;
}

template <class Wave>
constexpr WaveformRenderers renderersOf() {
  return {&segmentAdd<Wave>, &segmentMultiply<Wave>, &modulated<Wave>};
}

constexpr WaveformRenderers kRenderers[14] = {
    renderersOf<ZeroWave>(),       renderersOf<SineWave>(),     renderersOf<RisingSawWave>(),
    renderersOf<FallingSawWave>(), renderersOf<PulseWave>(),    renderersOf<TriangleWave>(),
    renderersOf<SpectralWave>(),   renderersOf<SlotWave>(),     renderersOf<SlotWave>(),
    renderersOf<SlotWave>(),       renderersOf<SlotWave>(),     renderersOf<SlotWave>(),
    renderersOf<SlotWave>(),       renderersOf<SlotWave>(),
};

}  // namespace

const WaveformRenderers& waveformRenderers(int32_t waveform) {
  return kRenderers[waveform >= 0 && waveform <= kWaveSlotLast ? waveform : kWaveOff];
}
