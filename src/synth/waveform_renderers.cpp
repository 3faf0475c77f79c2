#include "synth/waveform_renderers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/lanes.h"
#include "base/maths.h"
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

#if LANES_SSE2
// Four lanes of the float arithmetic above: each lane performs the same operations on
// the same values as the one-sample code, so it gives the same bits.
using Lanes = __m128;

// min(x, 1) is (1 < x ? 1 : x) and max(m, -1) is (-1 > m ? -1 : m), as minps and maxps
// with the constant first, NaN passing through as in clip.
inline Lanes clipLanes(Lanes x) { return _mm_max_ps(_mm_set1_ps(-1.0f), _mm_min_ps(_mm_set1_ps(1.0f), x)); }

inline Lanes selectLanes(Lanes mask, Lanes ifTrue, Lanes ifFalse) {
  return _mm_or_ps(_mm_and_ps(mask, ifTrue), _mm_andnot_ps(mask, ifFalse));
}

// table[nearestIndex(p * scale) & mask] for four float phases, in double as above.
inline Lanes readLanes(const float* table, double scale, uint32_t mask, Lanes p) {
  const __m128d s = _mm_set1_pd(scale);
  const __m128d shift = _mm_set1_pd(6755399441055744.0);
  const __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(p), s), shift);
  const __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(p, p)), s), shift);
  const __m128i lowIndices = _mm_shuffle_epi32(_mm_castpd_si128(low), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128i highIndices = _mm_shuffle_epi32(_mm_castpd_si128(high), _MM_SHUFFLE(2, 0, 2, 0));
  alignas(16) uint32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index),
                  _mm_and_si128(_mm_unpacklo_epi64(lowIndices, highIndices), _mm_set1_epi32(static_cast<int>(mask))));
  return _mm_setr_ps(table[index[0]], table[index[1]], table[index[2]], table[index[3]]);
}
#endif

// Waveforms. Arithmetic ones take the float phase as it is (negative phases
// included); table ones read table[round(p * scale)].

struct ZeroWave {  // waveform 0 never reaches the renderers; this keeps the table total
  static constexpr bool kReadsTable = false;
  explicit ZeroWave(const WaveArgument&) {}
  float value(float) const { return 0.0f; }
#if LANES_SSE2
  Lanes values(Lanes) const { return _mm_setzero_ps(); }
#endif
};

struct SineWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 4096.0 / kTwoPiDouble;
  explicit SineWave(const WaveArgument&) {}
  // Index 4096 (the last half step below 2 pi) reads entry 0, the sine at 2 pi.
  float read(double p) const { return sineTable[nearestIndex(p * kScale) & (kSineTableSize - 1)]; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return readLanes(sineTable, kScale, kSineTableSize - 1, p); }
#endif
};

struct RisingSawWave {
  static constexpr bool kReadsTable = false;
  explicit RisingSawWave(const WaveArgument&) {}
  float value(float p) const { return p * maths::kInvPi - 1.0f; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return _mm_sub_ps(_mm_mul_ps(p, _mm_set1_ps(maths::kInvPi)), _mm_set1_ps(1.0f)); }
#endif
};

struct FallingSawWave {
  static constexpr bool kReadsTable = false;
  explicit FallingSawWave(const WaveArgument&) {}
  float value(float p) const { return 1.0f - p * maths::kInvPi; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(p, _mm_set1_ps(maths::kInvPi))); }
#endif
};

struct PulseWave {
  static constexpr bool kReadsTable = false;
  explicit PulseWave(const WaveArgument& argument) : angle(argument.shapeAngle) {}
  float value(float p) const { return p < angle ? 1.0f : -1.0f; }
#if LANES_SSE2
  Lanes values(Lanes p) const {
    return selectLanes(_mm_cmplt_ps(p, _mm_set1_ps(angle)), _mm_set1_ps(1.0f), _mm_set1_ps(-1.0f));
  }
#endif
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
#if LANES_SSE2
  Lanes values(Lanes p) const {
    const Lanes slope = _mm_set1_ps(kSlope);
    const Lanes one = _mm_set1_ps(1.0f);
    const Lanes rising = _mm_mul_ps(slope, p);
    const Lanes falling = _mm_sub_ps(one, _mm_mul_ps(slope, _mm_sub_ps(p, _mm_set1_ps(kQuarter))));
    const Lanes last = _mm_sub_ps(_mm_mul_ps(slope, _mm_sub_ps(p, _mm_set1_ps(kThreeQuarters))), one);
    return selectLanes(_mm_cmplt_ps(p, _mm_set1_ps(kQuarter)), rising,
                       selectLanes(_mm_cmplt_ps(p, _mm_set1_ps(kThreeQuarters)), falling, last));
  }
#endif
};

// The spectral table loops over entries 0..65535; index 65536 (just below 2 pi)
// reads entry 65536, which lies in the table's zero upper half.
struct SpectralWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 65536.0 / kTwoPiDouble;
  explicit SpectralWave(const WaveArgument& argument) : table(argument.table) {}
  float read(double p) const { return table[nearestIndex(p * kScale) & (SpectralWavetable::kTableSize - 1)]; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return readLanes(table, kScale, SpectralWavetable::kTableSize - 1, p); }
#endif
  const float* table;
};

struct SlotWave {
  static constexpr bool kReadsTable = true;
  static constexpr double kScale = 2047.0 / kTwoPiDouble;
  explicit SlotWave(const WaveArgument& argument) : table(argument.table) {}
  float read(double p) const { return table[nearestIndex(p * kScale) & (kWavetableSlotSize - 1)]; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return readLanes(table, kScale, kWavetableSlotSize - 1, p); }
#endif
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

// One sample of the add or multiply loop.
template <class Wave, bool kMultiply>
inline void renderSample(const Wave& wave, float p, float level, float drive, float& out) {
  const float y = clip(drive * valueAt(wave, p));
  if constexpr (kMultiply)
    out = (y * level) * out;
  else
    out = y * level + out;
}

#if LANES_SEGMENT_RUNS
// How the level terms of a run of lanes are known: constant, of uniform steps (proved
// for the whole segment, see uniformSteps), or checked group by group.
enum class LevelSteps { flat, uniform, checked };

// The terms x, x + d, (x + d) + d, ... of a float sum that adds d at every step. Inside
// one binade, with d not exactly halfway between two multiples of the binade's spacing,
// every step adds the same amount (d rounded to that spacing), so eight terms at a time
// can be written as x + k * step. They are taken only after checking, lane by lane,
// that adding d to each term in float gives the next one bit for bit: then they are the
// sum's own terms by induction from x, whatever the binades, ties or signs.
class FloatSum {
 public:
  FloatSum(float x, float d) : x_(_mm_set1_ps(x)), d_(_mm_set1_ps(d)) { setStep((x + d) - x); }

  float current() const { return _mm_cvtss_f32(x_); }

  // Eight terms from the current one into first and second, and the one after them
  // into next; returns a bit per lane, set when adding d to that lane's term gives the
  // following term bit for bit.
  int propose(Lanes& first, Lanes& second, Lanes& next) const {
    first = _mm_move_ss(_mm_add_ps(x_, multiples_[0]), x_);  // lane 0 is x itself, even for -0
    second = _mm_add_ps(x_, multiples_[2]);
    const Lanes firstFollowing = _mm_add_ps(x_, multiples_[1]);
    const Lanes secondFollowing = _mm_add_ps(x_, multiples_[3]);
    next = _mm_shuffle_ps(secondFollowing, secondFollowing, _MM_SHUFFLE(3, 3, 3, 3));
    // Term k + 1 is the sum's own when term k is and its bit is set.
    const int steps = _mm_movemask_ps(_mm_castsi128_ps(sameBits(_mm_add_ps(first, d_), firstFollowing))) |
                      _mm_movemask_ps(_mm_castsi128_ps(sameBits(_mm_add_ps(second, d_), secondFollowing))) << 4;
    return steps;
  }
  void accept(Lanes next) { x_ = next; }
  // After terms taken one by one: previous and x are the last two.
  void restart(float previous, float x) {
    x_ = _mm_set1_ps(x);
    setStep(x - previous);
  }

 private:
  static __m128i sameBits(Lanes a, Lanes b) { return _mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)); }
  void setStep(float stepValue) {
    const Lanes step = _mm_set1_ps(stepValue);
    multiples_[0] = _mm_mul_ps(step, _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
    multiples_[1] = _mm_mul_ps(step, _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f));
    multiples_[2] = _mm_mul_ps(step, _mm_setr_ps(4.0f, 5.0f, 6.0f, 7.0f));
    multiples_[3] = _mm_mul_ps(step, _mm_setr_ps(5.0f, 6.0f, 7.0f, 8.0f));
  }

  Lanes x_;
  Lanes d_;
  Lanes multiples_[4];  // step times 0..3, 1..4, 4..7, 5..8
};

// Whether each of `steps` steps of the float sum x, x + d, ... adds the same amount R
// (d rounded to the spacing u of x's binade [E, 2E)), proved rather than checked. Let
// a be a term's magnitude (the sum mirrored for negative x) and delta the addend. If
// |delta - R| < u/2 (d is not halfway between multiples of u) and the exact sum
// a + delta lies in [E, 2E), the float nearest to it is a + R: a is a multiple of u,
// the floats of [E, 2E] are the multiples of u, and no float outside is as near. R has
// the sign of delta, so the terms move one way and the last step decides for all. Each
// comparison below is exact in double: the quantities are multiples of u of fewer than
// 53 bits, or floats.
bool uniformSteps(float x, float d, int32_t steps) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint32_t exponent = bits & 0x7F800000u;
  if (exponent == 0 || exponent == 0x7F800000u || !(std::fabs(d) <= 3.4e38f) || steps < 1) return false;
  const bool negative = (bits >> 31) != 0;
  const float a = negative ? -x : x;
  const float delta = negative ? -d : d;
  float binade;
  std::memcpy(&binade, &exponent, sizeof binade);
  const double e = binade;
  const double u = e * 0x1p-23;
  const float r = (a + delta) - a;  // R when the first step stays in the binade (else refused below)
  if (!(std::fabs(static_cast<double>(delta) - r) < 0.5 * u)) return false;
  const double last = static_cast<double>(a) + static_cast<double>(steps - 1) * r;  // the last step's term
  if (delta >= 0.0f) return last - 2.0 * e < -static_cast<double>(delta);  // a + delta < 2E
  return last - e >= -static_cast<double>(delta);                           // a + delta >= E
}

template <class Wave, bool kMultiply>
inline void renderLanes(const Wave& wave, Lanes p, Lanes level, Lanes drive, float* out) {
  const Lanes y = clipLanes(_mm_mul_ps(drive, wave.values(p)));
  const Lanes o = _mm_loadu_ps(out);
  _mm_storeu_ps(out, kMultiply ? _mm_mul_ps(_mm_mul_ps(y, level), o) : _mm_add_ps(_mm_mul_ps(y, level), o));
}

// Renders the segment eight samples at a time while their phases and levels check out
// (see FloatSum), eight one by one where they do not (a binade edge, mostly), the last
// few in lanes too when they check out; returns the number of samples rendered, with
// phase and level the sums' terms after them. A flat level (its step gives it back bit
// for bit) needs no check.
template <class Wave, bool kMultiply, LevelSteps kLevel>
int32_t renderLaneRuns(const Wave& wave, float& phase, float w, float& level, float increment, float drive,
                       int32_t count, float* out) {
  FloatSum phases(phase, w);
  FloatSum levels(level, increment);
  const Lanes flatLevel = _mm_set1_ps(level);
  const Lanes driveLanes = _mm_set1_ps(drive);
  int32_t i = 0;
  while (i + 8 <= count) {
    Lanes p0, p1, pNext, l0 = flatLevel, l1 = flatLevel, lNext = flatLevel;
    int steps = phases.propose(p0, p1, pNext);
    if constexpr (kLevel == LevelSteps::checked) steps &= levels.propose(l0, l1, lNext);
    if constexpr (kLevel == LevelSteps::uniform) levels.propose(l0, l1, lNext);  // right by proof
    if (steps == 0xFF) {
      renderLanes<Wave, kMultiply>(wave, p0, l0, driveLanes, out + i);
      renderLanes<Wave, kMultiply>(wave, p1, l1, driveLanes, out + i + 4);
      phases.accept(pNext);
      levels.accept(lNext);
      i += 8;
      continue;
    }
    float p = phases.current();
    float current = levels.current();
    float previousP = p, previousLevel = current;
    for (const int32_t end = i + 8; i < end; ++i) {
      renderSample<Wave, kMultiply>(wave, p, current, drive, out[i]);
      previousP = p, previousLevel = current;
      p = p + w;
      current = current + increment;
    }
    phases.restart(previousP, p);
    levels.restart(previousLevel, current);
  }
  // The last samples (fewer than eight): the first `rest` terms and the step after each
  // must check out; the lanes render into a copy, of which only those samples return.
  if (const int32_t rest = count - i; rest > 0) {
    Lanes p0, p1, pNext, l0 = flatLevel, l1 = flatLevel, lNext = flatLevel;
    int steps = phases.propose(p0, p1, pNext);
    if constexpr (kLevel == LevelSteps::checked) steps &= levels.propose(l0, l1, lNext);
    if constexpr (kLevel == LevelSteps::uniform) levels.propose(l0, l1, lNext);  // right by proof
    const int needed = (1 << rest) - 1;
    if ((steps & needed) == needed) {
      alignas(16) float samples[8];
      alignas(16) float phaseTerms[8], levelTerms[8];
      // Fixed-length loops: a copy call would cost more than these few samples.
      for (int32_t k = 0; k < 8; ++k) samples[k] = k < rest ? out[i + k] : 0.0f;
      renderLanes<Wave, kMultiply>(wave, p0, l0, driveLanes, samples);
      renderLanes<Wave, kMultiply>(wave, p1, l1, driveLanes, samples + 4);
      for (int32_t k = 0; k < 8; ++k) {
        if (k < rest) out[i + k] = samples[k];
      }
      _mm_store_ps(phaseTerms, p0), _mm_store_ps(phaseTerms + 4, p1);
      _mm_store_ps(levelTerms, l0), _mm_store_ps(levelTerms + 4, l1);
      phases.accept(_mm_set1_ps(phaseTerms[rest]));
      levels.accept(_mm_set1_ps(levelTerms[rest]));
      i = count;
    }
  }
  phase = phases.current();
  level = levels.current();
  return i;
}

// Below this many samples the lanes' set-up costs more than they save.
constexpr int32_t kLaneRunMinimum = 16;
#endif

// The add (out += y * level) and multiply (out *= y * level) loops. The phase and the
// level are float sums whose steps depend on each other only through rounding; long
// stretches run eight samples at a time in lanes, the rest one by one.
template <class Wave, bool kMultiply>
void segment(float& phase, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
             float drive) {
  const Wave wave(argument);
  const float increment = ramp.increment;
  float p = phase;
  float current = ramp.current;
  int32_t i = 0;
#if LANES_SEGMENT_RUNS
  if (count >= kLaneRunMinimum) {
    const float stepped = current + increment;
    i = std::memcmp(&stepped, &current, sizeof current) == 0
            ? renderLaneRuns<Wave, kMultiply, LevelSteps::flat>(wave, p, w, current, increment, drive, count, out)
        : uniformSteps(current, increment, count)
            ? renderLaneRuns<Wave, kMultiply, LevelSteps::uniform>(wave, p, w, current, increment, drive, count, out)
            : renderLaneRuns<Wave, kMultiply, LevelSteps::checked>(wave, p, w, current, increment, drive, count, out);
  }
#endif
  for (; i < count; ++i) {
    renderSample<Wave, kMultiply>(wave, p, current, drive, out[i]);
    p = p + w;
    current = current + increment;
  }
  phase = p;
  ramp.current = current;
}

template <class Wave>
void segmentAdd(float& phase, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
                float drive) {
  segment<Wave, false>(phase, w, argument, count, out, ramp, drive);
}

template <class Wave>
void segmentMultiply(float& phase, float w, const WaveArgument& argument, int32_t count, float* out,
                     LevelRamp& ramp, float drive) {
  segment<Wave, true>(phase, w, argument, count, out, ramp, drive);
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

template <class Wave, bool kMultiply>
void cycles(float& pl, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
            float drive) {
  const float invW = 1.0f / w;
  int32_t remaining = count;
  int32_t position = 0;
  while (remaining > 0) {
    const float untilWrap = static_cast<float>((kTwoPiDouble - static_cast<double>(pl)) * static_cast<double>(invW));
    const float n = std::ceil(untilWrap);
    // n is at least 1 for every finite step; an infinite step (1 / w = 0) gives 0, which
    // would never end the loop, so a segment always takes at least one sample.
    const int32_t length = n < static_cast<float>(remaining) ? std::max(static_cast<int32_t>(n), 1) : remaining;
    segment<Wave, kMultiply>(pl, w, argument, length, out + position, ramp, drive);
    remaining -= length;
    position += length;
    if constexpr (kMultiply) drive = std::fmin(drive * drive, FLT_MAX);
    pl = static_cast<float>(maths::reduceTurn(static_cast<double>(pl), kTwoPiDouble));
  }
}

template <class Wave>
constexpr WaveformRenderers renderersOf() {
  return {&segmentAdd<Wave>, &segmentMultiply<Wave>, &modulated<Wave>, &cycles<Wave, false>, &cycles<Wave, true>};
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
