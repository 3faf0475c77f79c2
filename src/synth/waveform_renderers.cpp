#include "synth/waveform_renderers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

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

#if WAVE_LANES_WIDE
#include <immintrin.h>
#endif

#if WAVE_LANES_WIDE
#define WIDE_TARGET __attribute__((target("avx2")))
#define WIDEST_TARGET __attribute__((target("avx512f,avx512vl")))
// The vector arguments and results below never cross a call: every function that takes
// them is inlined into a function of the wide targets.
#pragma GCC diagnostic ignored "-Wpsabi"

// nearestIndex(p * scale) & mask for every lane, as readLanes: each half of the lanes
// widened to double, the low 32 bits of the shifted sums taken in order.
template <class Types>
LANES_INLINE inline typename Types::Index indicesOf(const typename Types::F& p, double scale, uint32_t mask) {
  using Half = typename Types::Half;
  using Doubles = typename Types::Doubles;
  using Ints = typename Types::Ints;
  constexpr int32_t kHalf = Types::kWidth / 2;
  Half lowHalf, highHalf;
  std::memcpy(&lowHalf, &p, sizeof lowHalf);
  std::memcpy(&highHalf, reinterpret_cast<const char*>(&p) + sizeof lowHalf, sizeof highHalf);
  Doubles s, shift;
  for (int32_t k = 0; k < kHalf; ++k) s[k] = scale, shift[k] = 6755399441055744.0;
  const Ints low = reinterpret_cast<Ints>(__builtin_convertvector(lowHalf, Doubles) * s + shift);
  const Ints high = reinterpret_cast<Ints>(__builtin_convertvector(highHalf, Doubles) * s + shift);
  Ints index;
  for (int32_t k = 0; k < kHalf; ++k) index[k] = low[2 * k], index[kHalf + k] = high[2 * k];
  return reinterpret_cast<typename Types::Index>(index & static_cast<int32_t>(mask));
}

// The few operations the lane loops need beyond the compiler's vector arithmetic, for
// each width. They carry the width's target and are not forced inline: the compiler
// inlines them once the loop that calls them sits inside a function of that target.
struct Lanes8 {
  static constexpr int32_t kWidth = 8;
  static constexpr uint32_t kAll = 0xFF;
  using F = float __attribute__((vector_size(32)));
  using Half = float __attribute__((vector_size(16)));
  using Doubles = double __attribute__((vector_size(32)));
  using Ints = int32_t __attribute__((vector_size(32)));
  using Index = __m256i;

  // A bit per lane, set where a and b hold the same bits.
  WIDE_TARGET static uint32_t sameBits(F a, F b) {
    const __m256i equal = _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b));
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
  }
  // Lane k in every lane.
  WIDE_TARGET static F lane(F v, int32_t k) { return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(k)); }
  // The lane of the lowest clear bit of bits (one is) in every lane.
  WIDE_TARGET static F firstClear(F v, uint32_t bits) { return lane(v, __builtin_ctz(~bits)); }
  WIDE_TARGET static __m256i firstLanes(int32_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The first n floats at p (zeros after them) and their store: nothing beyond is touched.
  WIDE_TARGET static F loadFirst(const float* p, int32_t n) { return _mm256_maskload_ps(p, firstLanes(n)); }
  WIDE_TARGET static void storeFirst(float* p, F v, int32_t n) { _mm256_maskstore_ps(p, firstLanes(n), v); }
  // x in every lane, and 0, 1, 2, ... (element by element, GCC builds these one lane at a time).
  WIDE_TARGET static F splat(float x) { return _mm256_set1_ps(x); }
  WIDE_TARGET static F iota() { return _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7); }
  // table[nearestIndex(p * scale) & mask] for every lane, as readLanes.
  WIDE_TARGET static F read(const float* table, double scale, uint32_t mask, F p) {
    const __m256i index = indicesOf<Lanes8>(p, scale, mask);
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), table, index, _mm256_castsi256_ps(_mm256_set1_epi32(-1)), 4);
  }
};

struct Lanes16 {
  static constexpr int32_t kWidth = 16;
  static constexpr uint32_t kAll = 0xFFFF;
  using F = float __attribute__((vector_size(64)));
  using Half = float __attribute__((vector_size(32)));
  using Doubles = double __attribute__((vector_size(64)));
  using Ints = int32_t __attribute__((vector_size(64)));
  using Index = __m512i;

  WIDEST_TARGET static uint32_t sameBits(F a, F b) {
    return _mm512_cmpeq_epi32_mask(_mm512_castps_si512(a), _mm512_castps_si512(b));
  }
  WIDEST_TARGET static F lane(F v, int32_t k) { return _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_set1_epi32(k), v); }
  WIDEST_TARGET static F firstClear(F v, uint32_t bits) { return lane(v, __builtin_ctz(~bits)); }
  WIDEST_TARGET static F loadFirst(const float* p, int32_t n) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p);
  }
  WIDEST_TARGET static void storeFirst(float* p, F v, int32_t n) {
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  WIDEST_TARGET static F splat(float x) { return _mm512_set1_ps(x); }
  WIDEST_TARGET static F iota() { return _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  WIDEST_TARGET static F read(const float* table, double scale, uint32_t mask, F p) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, indicesOf<Lanes16>(p, scale, mask), table, 4);
  }
};

template <class F>
LANES_INLINE inline F splat(float x) {
  F r;
  for (size_t k = 0; k < sizeof(F) / sizeof(float); ++k) r[k] = x;
  return r;
}

// clip on every lane, with the same comparisons.
template <class F>
LANES_INLINE inline F clipWide(const F& x) {
  const F one = splat<F>(1.0f), minusOne = splat<F>(-1.0f);
  const F m = one < x ? one : x;
  return m < minusOne ? minusOne : m;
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F&) const {
    return typename Kit::F{};
  }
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    return Kit::read(sineTable, kScale, kSineTableSize - 1, p);
  }
#endif
};

struct RisingSawWave {
  static constexpr bool kReadsTable = false;
  explicit RisingSawWave(const WaveArgument&) {}
  float value(float p) const { return p * maths::kInvPi - 1.0f; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return _mm_sub_ps(_mm_mul_ps(p, _mm_set1_ps(maths::kInvPi)), _mm_set1_ps(1.0f)); }
#endif
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    using F = typename Kit::F;
    return p * splat<F>(maths::kInvPi) - splat<F>(1.0f);
  }
#endif
};

struct FallingSawWave {
  static constexpr bool kReadsTable = false;
  explicit FallingSawWave(const WaveArgument&) {}
  float value(float p) const { return 1.0f - p * maths::kInvPi; }
#if LANES_SSE2
  Lanes values(Lanes p) const { return _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(p, _mm_set1_ps(maths::kInvPi))); }
#endif
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    using F = typename Kit::F;
    return splat<F>(1.0f) - p * splat<F>(maths::kInvPi);
  }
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    using F = typename Kit::F;
    return p < splat<F>(angle) ? splat<F>(1.0f) : splat<F>(-1.0f);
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    using F = typename Kit::F;
    const F slope = splat<F>(kSlope), one = splat<F>(1.0f);
    const F quarter = splat<F>(kQuarter), threeQuarters = splat<F>(kThreeQuarters);
    const F rising = slope * p;
    const F falling = one - slope * (p - quarter);
    const F last = slope * (p - threeQuarters) - one;
    return p < quarter ? rising : (p < threeQuarters ? falling : last);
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    return Kit::read(table, kScale, SpectralWavetable::kTableSize - 1, p);
  }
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
#if WAVE_LANES_WIDE
  template <class Kit>
  LANES_INLINE typename Kit::F wideValues(const typename Kit::F& p) const {
    return Kit::read(table, kScale, kWavetableSlotSize - 1, p);
  }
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

// Samples until the end of the cycle from the local phase pl, at least one, at most remaining.
inline int32_t cycleLength(float pl, float invW, int32_t remaining) {
  const float untilWrap = static_cast<float>((kTwoPiDouble - static_cast<double>(pl)) * static_cast<double>(invW));
  const float n = std::ceil(untilWrap);
  // n is at least 1 for every finite step; an infinite step (1 / w = 0) gives 0, which
  // would never end the loop, so a segment always takes at least one sample.
  return n < static_cast<float>(remaining) ? std::max(static_cast<int32_t>(n), 1) : remaining;
}

#if WAVE_LANES_WIDE
// The terms of a float sum x, x + d, (x + d) + d, ... a vector of lanes at a time, as
// FloatSum: lane k proposes x + k * step, and the proposal counts only as far as adding d
// to each term in float gives the next one bit for bit. Where a lane fails (a binade
// edge, mostly) the terms before it are kept, the sum goes on from the last of them plus
// d (the sum's own next term), and the step is taken anew there.
template <class Kit>
struct WideSum {
  using F = typename Kit::F;
  static constexpr int32_t kWidth = Kit::kWidth;

  LANES_INLINE WideSum(float x0, float d0) : x(Kit::splat(x0)), d(Kit::splat(d0)) { setStep(); }

  LANES_INLINE void setStep() { setStep((x + d) - x); }
  LANES_INLINE void setStep(const F& step) {
    const F low = Kit::iota();
    below = step * low;
    below[0] = -0.0f;  // x + -0 is x for every x, -0 and NaN included
    above = step * (low + 1.0f);
    whole = step * static_cast<float>(kWidth);  // the same product as above's last lane
  }
  LANES_INLINE F terms() const { return x + below; }
  // The sums term + d into sums; returns a bit per lane, set where that sum is the
  // proposed next term.
  LANES_INLINE uint32_t check(const F& terms, F& sums) const {
    sums = terms + d;
    return Kit::sameBits(sums, x + above);
  }
  LANES_INLINE void advance() { x = x + whole; }  // past kWidth terms that all checked out
  // After a check whose lowest clear bit in valid is lane m: the terms up to m are the
  // sum's own, the next is lane m of their sums, and the step from there is taken anew
  // (worked out for every lane beside the check, so that only one lane is picked).
  LANES_INLINE void restart(const F& sums, uint32_t valid) {
    const F steps = (sums + d) - sums;
    x = Kit::firstClear(sums, valid);
    setStep(Kit::firstClear(steps, valid));
  }
  LANES_INLINE float current() const { return x[0]; }

  F x, d;
  F below;  // step times 0 (as -0), 1, ..., kWidth - 1
  F above;  // step times 1, ..., kWidth
  F whole;  // step times kWidth in every lane
};

template <class Kit, class Wave, bool kMultiply>
LANES_INLINE inline typename Kit::F wideSamples(const Wave& wave, const typename Kit::F& p,
                                                const typename Kit::F& level, const typename Kit::F& drive,
                                                const typename Kit::F& out) {
  const typename Kit::F y = clipWide(drive * wave.template wideValues<Kit>(p));
  if constexpr (kMultiply)
    return (y * level) * out;
  else
    return y * level + out;
}

// One vector of the first n terms of sum (a float sum x, x + d, (x + d) + d, ...) into
// terms from term i on, as WideSum checks them out (with kProved every step is known to
// add the same amount, see uniformSteps, so nothing is checked); i moves past the terms
// that are the sum's own. Returns true, with x the term after the n, once all n are in.
template <class Kit, bool kProved>
LANES_INLINE inline bool sumStep(WideSum<Kit>& sum, int32_t& i, int32_t n, float* terms, float& x) {
  using F = typename Kit::F;
  const F t = sum.terms();
  std::memcpy(terms + i, &t, sizeof t);
  F sums;
  uint32_t valid = Kit::kAll;
  if constexpr (kProved)
    sums = t + sum.d;
  else
    valid = sum.check(t, sums);
  // Lanes 0 .. known - 1 of t are the sum's own terms, and lane k of sums the term after
  // lane k's.
  const int32_t known = valid == Kit::kAll ? Kit::kWidth : __builtin_ctz(~valid) + 1;
  if (n - i <= known) {
    x = Kit::lane(sums, n - i - 1)[0];
    return true;
  }
  i += known;
  if (valid == Kit::kAll)
    sum.advance();
  else
    sum.restart(sums, valid);
  return false;
}

// The first n terms x, x + d, (x + d) + d, ... of a float sum into terms, which has room
// for kWidth - 1 more (written with anything); returns the term after them. A vector at
// a time, as sumStep.
template <class Kit, bool kProved>
LANES_INLINE inline float checkedTerms(float x, float d, int32_t n, float* terms) {
  WideSum<Kit> sum(x, d);
  int32_t i = 0;
  while (!sumStep<Kit, kProved>(sum, i, n, terms, x)) {
  }
  return x;
}

// checkedTerms (unproved) for two sums at once, a vector of each in turn, so that their
// chains overlap: the first na terms from xa by da into ta, the first nb from xb by db
// into tb (each at least one); xa and xb become the terms after them.
template <class Kit>
LANES_INLINE inline void checkedTwin(float& xa, float da, int32_t na, float* ta, float& xb, float db, int32_t nb,
                                     float* tb) {
  WideSum<Kit> a(xa, da), b(xb, db);
  int32_t ia = 0, ib = 0;
  bool doneA = false, doneB = false;
  while (!doneA && !doneB) {
    doneA = sumStep<Kit, false>(a, ia, na, ta, xa);
    doneB = sumStep<Kit, false>(b, ib, nb, tb, xb);
  }
  while (!doneA) doneA = sumStep<Kit, false>(a, ia, na, ta, xa);
  while (!doneB) doneB = sumStep<Kit, false>(b, ib, nb, tb, xb);
}

// Phases below this many steps cross a binade every few samples: the terms there go
// one by one (the start of a cycle), a chain of float additions that costs less than a
// vector step and a restart at each binade edge (of 8 to 64 steps, 32 measured fastest).
constexpr int32_t kRunUp = 32;

// How many of a segment's first n phase terms from x go one by one: from a phase below
// kRunUp steps, kRunUp of them (all n if fewer); none from further on.
inline int32_t runUpLength(float x, float w, int32_t n) {
  return x < static_cast<float>(kRunUp) * w ? std::min(n, kRunUp) : 0;
}

// The first r terms from x one by one into terms; returns the term after them.
LANES_INLINE inline float runUp(float x, float w, int32_t r, float* terms) {
  if (r == kRunUp) {
#pragma GCC unroll 32
    for (int32_t k = 0; k < kRunUp; ++k) {
      terms[k] = x;
      x = x + w;
    }
    return x;
  }
  for (int32_t k = 0; k < r; ++k) {
    terms[k] = x;
    x = x + w;
  }
  return x;
}

// The phase terms of a segment, as checkedTerms: the run-up one by one, the rest as
// checkedTerms.
template <class Kit>
LANES_INLINE inline float phaseTerms(float x, float w, int32_t n, float* terms) {
  const int32_t r = runUpLength(x, w, n);
  x = runUp(x, w, r, terms);
  return r < n ? checkedTerms<Kit, false>(x, w, n - r, terms + r) : x;
}

// Renders n samples into out from their phases, levels and drives (the multiply mode:
// each segment has its own; the add mode has one). The buffers are read a whole vector
// at a time, the last lanes masked off.
template <class Kit, class Wave, bool kMultiply>
LANES_INLINE inline void renderTerms(const Wave& wave, const float* phases, const float* levels, const float* drives,
                                     float drive, int32_t n, float* out) {
  using F = typename Kit::F;
  constexpr int32_t kWidth = Kit::kWidth;
  const F driveLanes = Kit::splat(drive);
  int32_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    F p, l, g = driveLanes, o;
    std::memcpy(&p, phases + i, sizeof p);
    std::memcpy(&l, levels + i, sizeof l);
    if constexpr (kMultiply) std::memcpy(&g, drives + i, sizeof g);
    std::memcpy(&o, out + i, sizeof o);
    o = wideSamples<Kit, Wave, kMultiply>(wave, p, l, g, o);
    std::memcpy(out + i, &o, sizeof o);
  }
  if (const int32_t rest = n - i; rest > 0) {
    const F g = kMultiply ? Kit::loadFirst(drives + i, rest) : driveLanes;
    const F o = wideSamples<Kit, Wave, kMultiply>(wave, Kit::loadFirst(phases + i, rest),
                                                  Kit::loadFirst(levels + i, rest), g, Kit::loadFirst(out + i, rest));
    Kit::storeFirst(out + i, o, rest);
  }
}

// renderTerms for the two channels of a pair: each wave value once, then each channel's
// product with its own level into its own out.
template <class Kit, class Wave, bool kMultiply>
LANES_INLINE inline void renderPairTerms(const Wave& wave, const float* phases, const float* leftLevels,
                                         const float* rightLevels, const float* drives, float drive, int32_t n,
                                         float* left, float* right) {
  using F = typename Kit::F;
  constexpr int32_t kWidth = Kit::kWidth;
  const F driveLanes = Kit::splat(drive);
  const auto both = [&](const F& y, const F& l, const F& r, F& oLeft, F& oRight) {
    if constexpr (kMultiply) {
      oLeft = (y * l) * oLeft;
      oRight = (y * r) * oRight;
    } else {
      oLeft = y * l + oLeft;
      oRight = y * r + oRight;
    }
  };
  int32_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    F p, l, r, g = driveLanes, oLeft, oRight;
    std::memcpy(&p, phases + i, sizeof p);
    std::memcpy(&l, leftLevels + i, sizeof l);
    std::memcpy(&r, rightLevels + i, sizeof r);
    if constexpr (kMultiply) std::memcpy(&g, drives + i, sizeof g);
    std::memcpy(&oLeft, left + i, sizeof oLeft);
    std::memcpy(&oRight, right + i, sizeof oRight);
    both(clipWide(g * wave.template wideValues<Kit>(p)), l, r, oLeft, oRight);
    std::memcpy(left + i, &oLeft, sizeof oLeft);
    std::memcpy(right + i, &oRight, sizeof oRight);
  }
  if (const int32_t rest = n - i; rest > 0) {
    const F g = kMultiply ? Kit::loadFirst(drives + i, rest) : driveLanes;
    F oLeft = Kit::loadFirst(left + i, rest), oRight = Kit::loadFirst(right + i, rest);
    both(clipWide(g * wave.template wideValues<Kit>(Kit::loadFirst(phases + i, rest))),
         Kit::loadFirst(leftLevels + i, rest), Kit::loadFirst(rightLevels + i, rest), oLeft, oRight);
    Kit::storeFirst(left + i, oLeft, rest);
    Kit::storeFirst(right + i, oRight, rest);
  }
}

// The samples of a run are rendered a chunk at a time: first every phase term of the
// chunk, segment by segment (each segment's terms a float sum of its own), with the
// drive of each sample (the multiply mode squares it from segment to segment), then the
// level terms (one float sum for the whole run), and then the samples in whole vectors,
// so that a segment's end or a binade edge costs no partial vector of samples. The
// phase and level terms do not depend on the waveform: one copy of their loops for
// each width, beside a short sample loop for each waveform.
constexpr int32_t kChunk = 256;

// The phase terms of a run of count samples, cut into cycles as eachCycle cuts it
// (cut), or one segment of them all (the phase neither wraps nor is reduced).
template <class Kit>
struct PhaseChunks {
  LANES_INLINE PhaseChunks(float phase, float w, int32_t count, bool cut, float drive)
      : x(phase), w(w), invW(1.0f / w), remaining(count), drive(drive), cut(cut) {}

  // The fill loop's state, in locals that the compiler keeps in registers.
  struct Cursor {
    float p, g;
    int32_t left, segment, filled;
  };
  LANES_INLINE Cursor cursor() const { return {x, drive, remaining, segmentLeft, 0}; }
  LANES_INLINE void keep(const Cursor& c) { x = c.p, drive = c.g, remaining = c.left, segmentLeft = c.segment; }

  // The samples of the current segment that go in the chunk (a new segment begun where
  // the last one ended); 0 once the chunk is full or the run is over.
  LANES_INLINE int32_t begin(Cursor& c) const {
    if (c.filled >= kChunk) return 0;
    if (c.segment == 0) {
      if (c.left <= 0) return 0;
      c.segment = cut ? cycleLength(c.p, invW, c.left) : c.left;
      c.left -= c.segment;
    }
    return c.segment < kChunk - c.filled ? c.segment : kChunk - c.filled;
  }
  // After the take phase terms of begin: their drives, and the end of a cycle.
  LANES_INLINE void end(Cursor& c, int32_t take, float* drives) const {
    using F = typename Kit::F;
    if (drives != nullptr) {
      const F lanes = Kit::splat(c.g);
      for (int32_t k = 0; k < take; k += Kit::kWidth) std::memcpy(drives + c.filled + k, &lanes, sizeof lanes);
    }
    c.filled += take;
    c.segment -= take;
    if (c.segment == 0 && cut) {
      const float squared = c.g * c.g;  // only the multiply mode reads it
      c.g = squared < FLT_MAX ? squared : FLT_MAX;  // std::fmin, NaN included, without the call
      c.p = static_cast<float>(maths::reduceTurn(static_cast<double>(c.p), kTwoPiDouble));
    }
  }

  // The terms of the current segment as far as it goes in the chunk; false (nothing
  // done) once the chunk is full or the run is over.
  LANES_INLINE bool step(Cursor& c, float* phases, float* drives) const {
    const int32_t take = begin(c);
    if (take == 0) return false;
    c.p = phaseTerms<Kit>(c.p, w, take, phases + c.filled);
    end(c, take, drives);
    return true;
  }

  // The next chunk's phases and drives (drives null: the add mode, whose drive is one;
  // up to kChunk, with room for Kit::kWidth - 1 more in each buffer); returns how many,
  // 0 at the end.
  LANES_INLINE int32_t fill(float* phases, float* drives) {
    Cursor c = cursor();
    while (step(c, phases, drives)) {
    }
    keep(c);
    return c.filled;
  }

  float x;  // the phase term after those filled (reduced at the end of a cycle)
  float w, invW;
  int32_t remaining;        // samples of the run not yet in a segment
  int32_t segmentLeft = 0;  // samples of the current segment not yet filled
  float drive;
  bool cut;
};

// Which level loop a run of count samples from the ramp may take.
inline LevelSteps levelSteps(const LevelRamp& ramp, int32_t count) {
  const float stepped = ramp.current + ramp.increment;
  if (std::memcmp(&stepped, &ramp.current, sizeof stepped) == 0) return LevelSteps::flat;
  return uniformSteps(ramp.current, ramp.increment, count) ? LevelSteps::uniform : LevelSteps::checked;
}

// The level terms of a run, chunk by chunk.
template <class Kit>
struct LevelChunks {
  LANES_INLINE LevelChunks(const LevelRamp& ramp, int32_t count)
      : level(ramp.current), increment(ramp.increment), steps(levelSteps(ramp, count)) {}

  // The next n terms into levels (room for Kit::kWidth - 1 more).
  LANES_INLINE void fill(float* levels, int32_t n) {
    using F = typename Kit::F;
    if (steps == LevelSteps::flat) {  // every term is the first
      const F l = Kit::splat(level);
      for (int32_t k = 0; k < n; k += Kit::kWidth) std::memcpy(levels + k, &l, sizeof l);
    } else if (steps == LevelSteps::uniform) {
      level = checkedTerms<Kit, true>(level, increment, n, levels);
    } else {
      level = checkedTerms<Kit, false>(level, increment, n, levels);
    }
  }

  float level;  // the term after those filled
  float increment;
  LevelSteps steps;
};

// A run's phases and levels at each width: the chunk loops, one copy for all waveforms.
template <class Kit>
struct Terms {
  PhaseChunks<Kit> phases;
  LevelChunks<Kit> levels;
};
#endif

// The add (out += y * level) and multiply (out *= y * level) loops. The phase and the
// level are float sums whose steps depend on each other only through rounding; long
// stretches run eight samples at a time in lanes, the rest one by one.
template <class Wave, bool kMultiply>
void segmentPlain(const Wave& wave, float& phase, float w, int32_t count, float* out, LevelRamp& ramp, float drive) {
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

// The pass cut into cycles, each segment rendered by render(pl, length, out, drive).
template <bool kMultiply, class Render>
LANES_INLINE inline void eachCycle(float& pl, float w, int32_t count, float* out, float drive, Render render) {
  const float invW = 1.0f / w;
  int32_t remaining = count;
  int32_t position = 0;
  while (remaining > 0) {
    const int32_t length = cycleLength(pl, invW, remaining);
    render(length, out + position, drive);
    remaining -= length;
    position += length;
    if constexpr (kMultiply) drive = std::fmin(drive * drive, FLT_MAX);
    pl = static_cast<float>(maths::reduceTurn(static_cast<double>(pl), kTwoPiDouble));
  }
}

#if WAVE_LANES_WIDE
// The chunk loops of each width (not inlined: one copy for all waveforms).
WIDE_TARGET void fillEight(Terms<Lanes8>& terms, float* phases, float* drives, float* levels, int32_t& n) {
  n = terms.phases.fill(phases, drives);
  if (n > 0) terms.levels.fill(levels, n);
}

WIDEST_TARGET void fillSixteen(Terms<Lanes16>& terms, float* phases, float* drives, float* levels, int32_t& n) {
  n = terms.phases.fill(phases, drives);
  if (n > 0) terms.levels.fill(levels, n);
}

WIDE_TARGET Terms<Lanes8> startEight(float phase, float w, int32_t count, bool cut, float drive,
                                     const LevelRamp& ramp) {
  return {PhaseChunks<Lanes8>(phase, w, count, cut, drive), LevelChunks<Lanes8>(ramp, count)};
}

WIDEST_TARGET Terms<Lanes16> startSixteen(float phase, float w, int32_t count, bool cut, float drive,
                                         const LevelRamp& ramp) {
  return {PhaseChunks<Lanes16>(phase, w, count, cut, drive), LevelChunks<Lanes16>(ramp, count)};
}

// A run of count samples in lanes, a chunk at a time.
template <class Kit, class Wave, bool kMultiply, class Start, class Fill>
LANES_INLINE inline void runWide(Start start, Fill fill, const Wave& wave, bool cut, float& phase, float w,
                                 int32_t count, float* out, LevelRamp& ramp, float drive) {
  constexpr int32_t kRoom = kChunk + Kit::kWidth;
  alignas(64) float phases[kRoom], drives[kRoom], levels[kRoom];
  Terms<Kit> terms = start(phase, w, count, cut, drive, ramp);
  for (int32_t n;;) {
    fill(terms, phases, kMultiply ? drives : nullptr, levels, n);
    if (n == 0) break;
    renderTerms<Kit, Wave, kMultiply>(wave, phases, levels, drives, drive, n, out);
    out += n;
  }
  phase = terms.phases.x;
  ramp.current = terms.levels.level;
}

// The sample loops in lanes of each width.
template <class Wave, bool kMultiply>
WIDE_TARGET void runEight(const Wave& wave, bool cut, float& phase, float w, int32_t count, float* out,
                          LevelRamp& ramp, float drive) {
  runWide<Lanes8, Wave, kMultiply>(&startEight, &fillEight, wave, cut, phase, w, count, out, ramp, drive);
}

template <class Wave, bool kMultiply>
WIDEST_TARGET void runSixteen(const Wave& wave, bool cut, float& phase, float w, int32_t count, float* out,
                              LevelRamp& ramp, float drive) {
  runWide<Lanes16, Wave, kMultiply>(&startSixteen, &fillSixteen, wave, cut, phase, w, count, out, ramp, drive);
}

// The level terms of a pair's second channel, and their start (not inlined, as above).
WIDE_TARGET void fillLevelsEight(LevelChunks<Lanes8>& levels, float* terms, int32_t n) { levels.fill(terms, n); }
WIDEST_TARGET void fillLevelsSixteen(LevelChunks<Lanes16>& levels, float* terms, int32_t n) {
  levels.fill(terms, n);
}
WIDE_TARGET LevelChunks<Lanes8> startLevelsEight(const LevelRamp& ramp, int32_t count) { return {ramp, count}; }
WIDEST_TARGET LevelChunks<Lanes16> startLevelsSixteen(const LevelRamp& ramp, int32_t count) {
  return {ramp, count};
}

// A pass of a stereo pair in lanes, a chunk at a time: the phase terms, the drives and the
// wave values once, the level terms and the products for each channel.
template <class Kit, class Wave, bool kMultiply, class Start, class Fill, class StartLevels, class FillLevels>
LANES_INLINE inline void runPairWide(Start start, Fill fill, StartLevels startLevels, FillLevels fillLevels,
                                     const Wave& wave, float pl, float w, int32_t count, float* left, float* right,
                                     LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  constexpr int32_t kRoom = kChunk + Kit::kWidth;
  alignas(64) float phases[kRoom], drives[kRoom], leftLevels[kRoom], rightLevels[kRoom];
  Terms<Kit> terms = start(pl, w, count, true, drive, leftRamp);
  LevelChunks<Kit> rightTerms = startLevels(rightRamp, count);
  for (int32_t n;;) {
    fill(terms, phases, kMultiply ? drives : nullptr, leftLevels, n);
    if (n == 0) break;
    fillLevels(rightTerms, rightLevels, n);
    renderPairTerms<Kit, Wave, kMultiply>(wave, phases, leftLevels, rightLevels, drives, drive, n, left, right);
    left += n;
    right += n;
  }
  leftRamp.current = terms.levels.level;
  rightRamp.current = rightTerms.level;
}

template <class Wave, bool kMultiply>
WIDE_TARGET void runPairEight(const Wave& wave, float pl, float w, int32_t count, float* left, float* right,
                              LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  runPairWide<Lanes8, Wave, kMultiply>(&startEight, &fillEight, &startLevelsEight, &fillLevelsEight, wave, pl, w,
                                       count, left, right, leftRamp, rightRamp, drive);
}

template <class Wave, bool kMultiply>
WIDEST_TARGET void runPairSixteen(const Wave& wave, float pl, float w, int32_t count, float* left, float* right,
                                  LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  runPairWide<Lanes16, Wave, kMultiply>(&startSixteen, &fillSixteen, &startLevelsSixteen, &fillLevelsSixteen, wave,
                                        pl, w, count, left, right, leftRamp, rightRamp, drive);
}

// The terms of the two channels of a pair that go apart (each its own phase and step):
// their segments are taken side by side, the run-ups of both (the longest chains of
// dependent additions) in one loop, so that the two chains overlap. Both fill the same
// number of terms.
template <class Kit>
LANES_INLINE inline void fillTwin(Terms<Kit>& a, Terms<Kit>& b, float* phasesA, float* drivesA, float* levelsA,
                                  float* phasesB, float* drivesB, float* levelsB, int32_t& n) {
  const PhaseChunks<Kit>& chunksA = a.phases;
  const PhaseChunks<Kit>& chunksB = b.phases;
  auto ca = chunksA.cursor();
  auto cb = chunksB.cursor();
  const float wa = chunksA.w, wb = chunksB.w;
  for (;;) {
    const int32_t ta = chunksA.begin(ca), tb = chunksB.begin(cb);
    if (ta == 0 && tb == 0) break;
    float* const pa = phasesA + ca.filled;
    float* const pb = phasesB + cb.filled;
    const int32_t ra = runUpLength(ca.p, wa, ta), rb = runUpLength(cb.p, wb, tb);
    float xa = ca.p, xb = cb.p;
    if (ra == kRunUp && rb == kRunUp) {
#pragma GCC unroll 32
      for (int32_t k = 0; k < kRunUp; ++k) {
        pa[k] = xa;
        xa = xa + wa;
        pb[k] = xb;
        xb = xb + wb;
      }
    } else {
      xa = runUp(xa, wa, ra, pa);
      xb = runUp(xb, wb, rb, pb);
    }
    if (ra < ta && rb < tb)
      checkedTwin<Kit>(xa, wa, ta - ra, pa + ra, xb, wb, tb - rb, pb + rb);
    else if (ra < ta)
      xa = checkedTerms<Kit, false>(xa, wa, ta - ra, pa + ra);
    else if (rb < tb)
      xb = checkedTerms<Kit, false>(xb, wb, tb - rb, pb + rb);
    ca.p = xa, cb.p = xb;
    if (ta > 0) chunksA.end(ca, ta, drivesA);
    if (tb > 0) chunksB.end(cb, tb, drivesB);
  }
  a.phases.keep(ca);
  b.phases.keep(cb);
  n = ca.filled;
  if (n > 0) {
    a.levels.fill(levelsA, n);
    b.levels.fill(levelsB, n);
  }
}

WIDE_TARGET void fillTwinEight(Terms<Lanes8>& a, Terms<Lanes8>& b, float* phasesA, float* drivesA, float* levelsA,
                               float* phasesB, float* drivesB, float* levelsB, int32_t& n) {
  fillTwin(a, b, phasesA, drivesA, levelsA, phasesB, drivesB, levelsB, n);
}

WIDEST_TARGET void fillTwinSixteen(Terms<Lanes16>& a, Terms<Lanes16>& b, float* phasesA, float* drivesA,
                                   float* levelsA, float* phasesB, float* drivesB, float* levelsB, int32_t& n) {
  fillTwin(a, b, phasesA, drivesA, levelsA, phasesB, drivesB, levelsB, n);
}

// A pass of a stereo pair whose channels go apart, in lanes, a chunk at a time: the
// terms of both channels together, then each channel's samples from its own.
template <class Kit, class Wave, bool kMultiply, class Start, class Fill>
LANES_INLINE inline void runTwinWide(Start start, Fill fill, const Wave& leftWave, const Wave& rightWave, float leftPl,
                                     float leftW, float rightPl, float rightW, int32_t count, float* left,
                                     float* right, LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  constexpr int32_t kRoom = kChunk + Kit::kWidth;
  alignas(64) float leftPhases[kRoom], leftDrives[kRoom], leftLevels[kRoom];
  alignas(64) float rightPhases[kRoom], rightDrives[kRoom], rightLevels[kRoom];
  Terms<Kit> a = start(leftPl, leftW, count, true, drive, leftRamp);
  Terms<Kit> b = start(rightPl, rightW, count, true, drive, rightRamp);
  for (int32_t n;;) {
    fill(a, b, leftPhases, kMultiply ? leftDrives : nullptr, leftLevels, rightPhases,
         kMultiply ? rightDrives : nullptr, rightLevels, n);
    if (n == 0) break;
    renderTerms<Kit, Wave, kMultiply>(leftWave, leftPhases, leftLevels, leftDrives, drive, n, left);
    renderTerms<Kit, Wave, kMultiply>(rightWave, rightPhases, rightLevels, rightDrives, drive, n, right);
    left += n;
    right += n;
  }
  leftRamp.current = a.levels.level;
  rightRamp.current = b.levels.level;
}

template <class Wave, bool kMultiply>
WIDE_TARGET void runTwinEight(const Wave& leftWave, const Wave& rightWave, float leftPl, float leftW, float rightPl,
                              float rightW, int32_t count, float* left, float* right, LevelRamp& leftRamp,
                              LevelRamp& rightRamp, float drive) {
  runTwinWide<Lanes8, Wave, kMultiply>(&startEight, &fillTwinEight, leftWave, rightWave, leftPl, leftW, rightPl,
                                       rightW, count, left, right, leftRamp, rightRamp, drive);
}

template <class Wave, bool kMultiply>
WIDEST_TARGET void runTwinSixteen(const Wave& leftWave, const Wave& rightWave, float leftPl, float leftW,
                                  float rightPl, float rightW, int32_t count, float* left, float* right,
                                  LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  runTwinWide<Lanes16, Wave, kMultiply>(&startSixteen, &fillTwinSixteen, leftWave, rightWave, leftPl, leftW, rightPl,
                                        rightW, count, left, right, leftRamp, rightRamp, drive);
}

// Renders the run in lanes and returns true where the processor has the wide paths.
template <class Wave, bool kMultiply>
bool runInLanes(bool cut, float& phase, float w, const WaveArgument& argument, int32_t count, float* out,
                LevelRamp& ramp, float drive) {
  if constexpr (std::is_same_v<Wave, ZeroWave>) {  // waveform 0 is never rendered
    return false;
  } else {
    const int width = lanes::width();
    if (width < lanes::kWide) return false;
    const auto run = width >= lanes::kWidest ? &runSixteen<Wave, kMultiply> : &runEight<Wave, kMultiply>;
    run(Wave(argument), cut, phase, w, count, out, ramp, drive);
    return true;
  }
}
#endif

template <class Wave, bool kMultiply>
void segment(float& phase, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
             float drive) {
#if WAVE_LANES_WIDE
  if (runInLanes<Wave, kMultiply>(false, phase, w, argument, count, out, ramp, drive)) return;
#endif
  segmentPlain<Wave, kMultiply>(Wave(argument), phase, w, count, out, ramp, drive);
}

template <class Wave, bool kMultiply>
void cycles(float& pl, float w, const WaveArgument& argument, int32_t count, float* out, LevelRamp& ramp,
            float drive) {
#if WAVE_LANES_WIDE
  if (runInLanes<Wave, kMultiply>(true, pl, w, argument, count, out, ramp, drive)) return;
#endif
  const Wave wave(argument);
  eachCycle<kMultiply>(pl, w, count, out, drive, [&](int32_t length, float* segmentOut, float segmentDrive) {
    segmentPlain<Wave, kMultiply>(wave, pl, w, length, segmentOut, ramp, segmentDrive);
  });
}

#if WAVE_LANES_WIDE
// A stereo pair's pass: in lanes where the processor has the wide paths, else each
// channel on its own from the same local phase.
template <class Wave, bool kMultiply>
void pairCycles(float pl, float w, const WaveArgument& argument, int32_t count, float* left, float* right,
                LevelRamp& leftRamp, LevelRamp& rightRamp, float drive) {
  if constexpr (!std::is_same_v<Wave, ZeroWave>) {  // waveform 0 is never rendered
    const int width = lanes::width();
    if (width >= lanes::kWide) {
      const auto run = width >= lanes::kWidest ? &runPairSixteen<Wave, kMultiply> : &runPairEight<Wave, kMultiply>;
      run(Wave(argument), pl, w, count, left, right, leftRamp, rightRamp, drive);
      return;
    }
  }
  float rightPl = pl;
  cycles<Wave, kMultiply>(pl, w, argument, count, left, leftRamp, drive);
  cycles<Wave, kMultiply>(rightPl, w, argument, count, right, rightRamp, drive);
}
#endif

#if WAVE_LANES_WIDE
// A stereo pair's pass whose channels go apart: in lanes where the processor has the
// wide paths, else each channel on its own.
template <class Wave, bool kMultiply>
void twinCycles(float leftPl, float leftW, const WaveArgument& leftArgument, float rightPl, float rightW,
                const WaveArgument& rightArgument, int32_t count, float* left, float* right, LevelRamp& leftRamp,
                LevelRamp& rightRamp, float drive) {
  if constexpr (!std::is_same_v<Wave, ZeroWave>) {  // waveform 0 is never rendered
    const int width = lanes::width();
    if (width >= lanes::kWide) {
      const auto run = width >= lanes::kWidest ? &runTwinSixteen<Wave, kMultiply> : &runTwinEight<Wave, kMultiply>;
      run(Wave(leftArgument), Wave(rightArgument), leftPl, leftW, rightPl, rightW, count, left, right, leftRamp,
          rightRamp, drive);
      return;
    }
  }
  cycles<Wave, kMultiply>(leftPl, leftW, leftArgument, count, left, leftRamp, drive);
  cycles<Wave, kMultiply>(rightPl, rightW, rightArgument, count, right, rightRamp, drive);
}
#endif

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

// One sample of the modulated loop for the channel at out, its phase p and level current.
template <class Wave>
inline void modulatedSample(const Wave& wave, float w, float depth, float drive, float increment, float& out,
                            float& p, float& current) {
  const float step = w * (1.0f + depth * out);
  const float y = clip(drive * valueAtSigned(wave, p));
  out = (y * current) * out;
  p = static_cast<float>(maths::reduceTurn(static_cast<double>(p) + static_cast<double>(step), kTwoPiDouble));
  current = current + increment;
}

template <class Wave>
void modulated(float& phase, float w, const WaveArgument& argument, float depth, int32_t count, float* out,
               LevelRamp& ramp, float drive) {
  const Wave wave(argument);
  const float increment = ramp.increment;
  float p = phase;
  float current = ramp.current;
  for (int32_t i = 0; i < count; ++i) modulatedSample(wave, w, depth, drive, increment, out[i], p, current);
  phase = p;
  ramp.current = current;
}

#if WAVE_LANES_WIDE
// The modulated loops of a stereo pass's two channels in one loop, sample by sample:
// each channel's phase is a chain of dependent steps, and the two chains overlap. Two
// channels that hold the same bits in everything (a centred mono voice) give the same
// bits: the left is rendered alone and copied.
template <class Wave>
void twinModulated(float& leftPhase, float leftW, const WaveArgument& leftArgument, float leftDepth, float leftDrive,
                   float& rightPhase, float rightW, const WaveArgument& rightArgument, float rightDepth,
                   float rightDrive, int32_t count, float* left, float* right, LevelRamp& leftRamp,
                   LevelRamp& rightRamp) {
  if (maths::sameBits(leftPhase, rightPhase) && maths::sameBits(leftW, rightW) &&
      maths::sameBits(leftArgument.shapeAngle, rightArgument.shapeAngle) && leftArgument.table == rightArgument.table &&
      maths::sameBits(leftDepth, rightDepth) && maths::sameBits(leftDrive, rightDrive) &&
      maths::sameBits(leftRamp.current, rightRamp.current) &&
      maths::sameBits(leftRamp.increment, rightRamp.increment) &&
      std::memcmp(left, right, static_cast<size_t>(count) * sizeof(float)) == 0) {
    modulated<Wave>(leftPhase, leftW, leftArgument, leftDepth, count, left, leftRamp, leftDrive);
    std::memcpy(right, left, static_cast<size_t>(count) * sizeof(float));
    rightPhase = leftPhase;
    rightRamp.current = leftRamp.current;
    return;
  }
  const Wave leftWave(leftArgument), rightWave(rightArgument);
  const float leftIncrement = leftRamp.increment, rightIncrement = rightRamp.increment;
  float a = leftPhase, b = rightPhase;
  float leftCurrent = leftRamp.current, rightCurrent = rightRamp.current;
  for (int32_t i = 0; i < count; ++i) {
    modulatedSample(leftWave, leftW, leftDepth, leftDrive, leftIncrement, left[i], a, leftCurrent);
    modulatedSample(rightWave, rightW, rightDepth, rightDrive, rightIncrement, right[i], b, rightCurrent);
  }
  leftPhase = a;
  rightPhase = b;
  leftRamp.current = leftCurrent;
  rightRamp.current = rightCurrent;
}
#endif

template <class Wave>
constexpr WaveformRenderers renderersOf() {
#if WAVE_LANES_WIDE
  return {&segmentAdd<Wave>,       &segmentMultiply<Wave>,   &modulated<Wave>,
          &cycles<Wave, false>,     &cycles<Wave, true>,      &pairCycles<Wave, false>,
          &pairCycles<Wave, true>,  &twinCycles<Wave, false>, &twinCycles<Wave, true>,
          &twinModulated<Wave>};
#else
  return {&segmentAdd<Wave>, &segmentMultiply<Wave>, &modulated<Wave>, &cycles<Wave, false>, &cycles<Wave, true>};
#endif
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
