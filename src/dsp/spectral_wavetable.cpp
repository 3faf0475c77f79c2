#include "dsp/spectral_wavetable.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/lanes.h"
#include "base/maths.h"
#include "base/memory.h"

namespace {

// A few loops below are worth vectorising (the same operations, several at a time:
// the results do not change); GCC's default cost model at -O2 leaves them scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define SPECTRAL_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define SPECTRAL_VECTORISE
#endif


constexpr float kBaseFrequency = 93.48899841308594f;  // Hz
constexpr float kWidthPerHz = 0.000010416667f;        // 1 / 96000
constexpr float kCentrePerHarmonic = 0.0019476875f;   // base frequency / 48000
constexpr float kBinsPerUnit = 131072.0f;             // bin spacing 1 / 131072
constexpr float kGaussianLimit = 14.71280603f;        // largest y^2 of the Gaussian
constexpr float kPeakFloor = 0.00001f;
constexpr float kPeakDivisor = 1.4142f;
constexpr int kLastBin = SpectralWavetable::kSpectrumSize - 1;

enum class Profile { narrow, sideBands, wide, gaussian };

Profile profileOf(int32_t type) {
  switch (type) {
    case 1:
      return Profile::sideBands;
    case 2:
      return Profile::wide;
    case 3:
      return Profile::gaussian;
    default:
      return Profile::narrow;
  }
}

// One partial: its amplitude, its bandwidth b and its centre c, both in units of
// the normalisation rate.
struct Partial {
  float amplitude;
  float width;
  float centre;
};

struct Series {
  int32_t count;  // harmonics 1 .. count - 1
  float baseWidth;
  float exponent;
};

Series seriesOf(const SpectralSettings& s) {
  const float cents = s.bandwidth * 256.0f;
  const double base = (maths::power(2.0, static_cast<double>(cents) / 1200.0) - 1.0) * kBaseFrequency;
  return {SpectralWavetable::harmonicCount(s.harmonic, s.sampleRate), static_cast<float>(base),
          1.0f + 19.0f * s.bandwidthScale};
}

Partial partialOf(const Series& series, int32_t i, float slope) {
  const double width = (series.baseWidth * maths::power(i, series.exponent)) * static_cast<double>(kWidthPerHz);
  return {SpectralWavetable::amplitude(i, slope), static_cast<float>(width),
          static_cast<float>(i) * kCentrePerHarmonic};
}

// y: the distance of bin k from the centre in bandwidths. Every path computes it so
// (the Gaussian kernels with the same operations in the same order).
inline float offsetAt(int32_t k, const Partial& p) {
  const float x = static_cast<float>(k) / kBinsPerUnit - p.centre;
  return x / p.width;
}

inline bool insideNarrow(float y) { return -0.1f <= y && y <= 0.1f; }
inline bool insideSideBands(float y) { return 0.4f <= std::fabs(y) && std::fabs(y) <= 0.5f; }
inline bool insideWide(float y) { return -5.0f <= y && y <= 5.0f; }
inline bool insideGaussian(float y) { return y * y <= kGaussianLimit; }
inline float gaussianAt(float y) { return static_cast<float>(std::exp(-static_cast<double>(y * y))); }

// The definition: every harmonic's profile evaluated at every bin.
void accumulateEveryBin(const SpectralSettings& s, float* spectrum) {
  const Series series = seriesOf(s);
  const Profile profile = profileOf(s.profileType);
  for (int32_t i = 1; i < series.count; ++i) {
    const Partial p = partialOf(series, i, s.slope);
    for (int32_t k = 0; k <= kLastBin; ++k) {
      const float y = offsetAt(k, p);
      float value = 0.0f;
      switch (profile) {
        case Profile::narrow:
          if (insideNarrow(y)) value = 1.0f / p.width;
          break;
        case Profile::sideBands:
          if (insideSideBands(y)) value = 1.0f / p.width;
          break;
        case Profile::wide:
          if (insideWide(y)) value = 1.0f / p.width;
          break;
        case Profile::gaussian:
          if (insideGaussian(y)) value = gaussianAt(y) / p.width;
          break;
      }
      spectrum[k] = spectrum[k] + value * p.amplitude;
    }
  }
}

// ---- The banded accumulation ----
//
// Why it gives the same spectrum as accumulateEveryBin, bit for bit:
// - A bin outside the band gets the term (+0) x A. A is finite, so the term is +0
//   or -0, and adding a zero leaves a sum unchanged unless the sum is -0. Every sum
//   starts at +0 and a round-to-nearest sum is -0 only when both operands are, so no
//   sum is ever -0: such terms may be skipped.
// - The same holds for a whole harmonic whose width is 0 or NaN (every y fails the
//   edge tests), infinite (every in-band value is 1/inf = 0) or whose amplitude is 0
//   with a normal width (every term is a finite value times 0).
// - x = fl(k / 131072 - c) never decreases as k grows and y = fl(x / b) is monotone
//   in x, so the bins that pass an edge test on an interval of y (or of |y| on one
//   side of the centre) form one run. The run is found by testing inwards from the
//   ends of a bin range that is a few bins wider than the analytic band; bins beyond
//   that range are provably outside (relative rounding errors are below 2^-23, the
//   range is widened by 2^-10 of the band and 4 bins).
// - Inside a flat band every term is the same float (1/b) x A, computed once.

// Bins whose offset from the centre lies in [inner, outer] x |b| on the chosen side
// (-1 left, +1 right, 0 both), widened; false when none can be in the spectrum.
bool binRange(const Partial& p, double inner, double outer, int side, int32_t& first, int32_t& last) {
  const double width = std::fabs(static_cast<double>(p.width));
  const double centre = static_cast<double>(p.centre) * kBinsPerUnit;  // exact
  const double margin = 4.0;
  const double innerBins = inner * width * (1.0 - 0x1p-10) * kBinsPerUnit - margin;
  const double outerBins = outer * width * (1.0 + 0x1p-10) * kBinsPerUnit + margin;
  double low = centre - outerBins;
  double high = centre + outerBins;
  // Bins right of the centre have k / 131072 >= c, the others lie left of it.
  const double split = std::ceil(centre);
  if (side > 0) low = std::max(centre + innerBins, split);
  if (side < 0) high = std::min(centre - innerBins, split - 1.0);
  if (!(high >= 0.0) || !(low <= kLastBin) || low > high) return false;
  first = low <= 0.0 ? 0 : static_cast<int32_t>(std::floor(low));
  last = high >= kLastBin ? kLastBin : static_cast<int32_t>(std::ceil(high));
  return first <= last;
}

// Narrows [first, last] to the run of bins that pass; false when none does.
template <typename Inside>
bool trimToBand(const Partial& p, Inside inside, int32_t& first, int32_t& last) {
  while (first <= last && !inside(offsetAt(first, p))) ++first;
  while (last > first && !inside(offsetAt(last, p))) --last;
  return first <= last;
}

SPECTRAL_VECTORISE void addConstant(float* spectrum, int32_t first, int32_t last, float term) {
  for (int32_t k = first; k <= last; ++k) spectrum[k] = spectrum[k] + term;
}

// The spectrum of a flat profile is a step function of the bin: every band adds one
// constant over a run of bins. It is kept as runs (first bin, value), so a band that
// spans thousands of bins costs one addition per run it covers rather than one per
// bin, while every bin still receives exactly its own additions in the same order.
class StepSpectrum {
 public:
  // bands: the most bands that will be added.
  explicit StepSpectrum(int32_t bands) {
    const std::size_t capacity = 2 * static_cast<std::size_t>(bands) + 1;
    start_ = static_cast<int32_t*>(allocate(capacity * sizeof(int32_t)));
    value_ = static_cast<float*>(allocate(capacity * sizeof(float)));
    start_[0] = 0;
    value_[0] = 0.0f;
  }
  ~StepSpectrum() {
    release(start_);
    release(value_);
  }
  StepSpectrum(const StepSpectrum&) = delete;
  StepSpectrum& operator=(const StepSpectrum&) = delete;

  void add(int32_t first, int32_t last, float term) {
    const int32_t from = runAt(first);
    const int32_t to = last < kLastBin ? runAt(last + 1) : count_;  // splits only after `from`
    for (int32_t j = from; j < to; ++j) value_[j] = value_[j] + term;
  }

  void expand(float* spectrum) const {
    for (int32_t j = 0; j < count_; ++j) {
      const int32_t end = j + 1 < count_ ? start_[j + 1] : kLastBin + 1;
      std::fill(spectrum + start_[j], spectrum + end, value_[j]);
    }
  }

 private:
  // Index of the run that starts at bin k, splitting the run containing k if needed.
  int32_t runAt(int32_t k) {
    const int32_t j = static_cast<int32_t>(std::upper_bound(start_, start_ + count_, k) - start_) - 1;
    if (start_[j] == k) return j;
    const std::size_t moved = static_cast<std::size_t>(count_ - j - 1);
    std::memmove(start_ + j + 2, start_ + j + 1, moved * sizeof(int32_t));
    std::memmove(value_ + j + 2, value_ + j + 1, moved * sizeof(float));
    start_[j + 1] = k;
    value_[j + 1] = value_[j];
    ++count_;
    return j + 1;
  }

  int32_t* start_;
  float* value_;
  int32_t count_ = 1;
};

template <typename Inside>
void addFlatBand(StepSpectrum& spectrum, const Partial& p, Inside inside, double inner, double outer, int side) {
  int32_t first, last;
  if (!binRange(p, inner, outer, side, first, last) || !trimToBand(p, inside, first, last)) return;
  spectrum.add(first, last, (1.0f / p.width) * p.amplitude);
}

// ---- The Gaussian profile ----
//
// A bin's term is fl32(fl32(g / b) x A) with g = fl32(exp(-t)), t = fl32(y^2) and
// exp libm's double exp, taken to be within one unit in the last place (2^-52
// relative) of the exact value. The banded build never calls exp where it can avoid
// it. It computes its own approximation of exp(-t) with an error below 2^-42 and
// uses it only when it lies at least 2^-38 (relative) from the midpoint between two
// floats: the exact value then lies in the same float's rounding interval, and so
// does libm's, so both round to the same g. Anything closer takes libm's exp.
//
// Approximation: exp(-t) = 2^-q x 2^(-j/256) x exp(-r), with n = 256 q + j the
// integer nearest to t x 256 / ln 2 and r = t - n x fl(ln 2 / 256):
// - n x fl(ln 2 / 256) has a rounding error below 2^-49 (t <= 14.72, n < 2^13), the
//   subtraction is exact (Sterbenz; n = 0 gives r = t), and the constant's own error
//   adds under 2^-48 over n: r is within 2^-47 of t - n ln 2 / 256, |r| <= 0.00136;
// - exp(-r) = 1 - r + r^2/2 - r^3/6 truncated below r^4/24 < 2^-42.7, evaluated with
//   four roundings of 2^-53;
// - 2^(-j/256) from a table within 2^-52, 2^-q exact in the exponent field.
// Altogether below 2^-42.4, far inside the 2^-38 margin.
constexpr int kExpBits = 8;
constexpr double kExpScale = 0x1.71547652b82fep+8;  // 256 / ln 2
constexpr double kExpStep = 0x1.62e42fefa39efp-9;   // ln 2 / 256
constexpr double kIntegerRound = 0x1.8p52;           // adding it rounds to an integer

struct ExpTable {
  double value[1 << kExpBits];  // 2^(-j/256)
  ExpTable() {
    for (int j = 0; j < (1 << kExpBits); ++j)
      value[j] = static_cast<double>(std::exp2(-static_cast<long double>(j) / (1 << kExpBits)));
  }
};

const double* expTable() {
  static const ExpTable table;
  return table.value;
}

// exp(-t) for 0 <= t <= 15 within 2^-42.4 (above).
[[gnu::always_inline]] inline double approximateExp(float t, const double* table) {
  const double s = t;
  const double z = s * kExpScale + kIntegerRound;
  const uint64_t n = std::bit_cast<uint64_t>(z);  // low bits: the nearest integer
  const double r = s - (z - kIntegerRound) * kExpStep;
  const double p = (1.0 - r) + (r * r) * (0.5 + r * (-1.0 / 6.0));  // short dependency chain
  const double v = table[n & ((1u << kExpBits) - 1)] * p;
  return std::bit_cast<double>(std::bit_cast<uint64_t>(v) - ((n >> kExpBits) << 52));
}

// Within 2^15 units in the last place (2^-38 relative at least) of the midpoint
// between two floats, where the low 29 of the 52 fraction bits are 2^28.
[[gnu::always_inline]] inline bool nearFloatMidpoint(double value) {
  const uint32_t low = static_cast<uint32_t>(std::bit_cast<uint64_t>(value)) & ((1u << 29) - 1);
  return low - ((1u << 28) - (1u << 15)) < (1u << 16);
}

// Gaussian terms of every bin first..last (all inside the band), bin by bin, in
// chunks whose arithmetic runs several bins at a time; libm only near midpoints.
constexpr int32_t kChunk = 64;

[[gnu::always_inline]] inline void gaussianBins(float* spectrum, int32_t first, int32_t last, float centre,
                                                float width, float amplitude, const double* table) {
  for (int32_t from = first; from <= last; from += kChunk) {
    const int32_t count = std::min(kChunk, last - from + 1);
    float square[kChunk];
    double value[kChunk];
    for (int32_t n = 0; n < count; ++n) {
      const float x = static_cast<float>(from + n) / kBinsPerUnit - centre;  // as offsetAt
      const float y = x / width;
      square[n] = y * y;
    }
    uint32_t near = 0;
    for (int32_t n = 0; n < count; ++n) {
      value[n] = approximateExp(square[n], table);
      near |= static_cast<uint32_t>(nearFloatMidpoint(value[n]));
    }
    if (near != 0) {
      for (int32_t n = 0; n < count; ++n) {
        if (nearFloatMidpoint(value[n])) value[n] = std::exp(-static_cast<double>(square[n]));
      }
    }
    float* out = spectrum + from;
    for (int32_t n = 0; n < count; ++n) out[n] = out[n] + (static_cast<float>(value[n]) / width) * amplitude;
  }
}

SPECTRAL_VECTORISE void gaussianBinsPlain(float* spectrum, int32_t first, int32_t last, float centre, float width,
                                          float amplitude, const double* table) {
  gaussianBins(spectrum, first, last, centre, width, amplitude, table);
}

// Wider vectors where the processor has them (checked at run time): the same
// operations on each bin, so the same results.
#if LANES_WIDE
#include <immintrin.h>

SPECTRAL_VECTORISE __attribute__((target("avx2"))) void gaussianBinsWide(float* spectrum, int32_t first,
                                                                          int32_t last, float centre, float width,
                                                                          float amplitude, const double* table) {
  gaussianBins(spectrum, first, last, centre, width, amplitude, table);
}

// Eight bins at a time with a different approximation, checked the same way (so
// the same g): exp(-t) = 2^-q x 2^(-j/16) x exp(-r), n = 16 q + j nearest to
// t x 16 / ln 2, r = t - n x fl(ln 2 / 16), the 16 table entries held in two
// registers. n < 2^9: r is within 2^-48 of its exact value (as above), |r| <= 0.0217;
// exp(-r) to r^5 truncates below r^6/720 < 2^-42.6; roundings add under 2^-49.
constexpr double kExp16Scale = 0x1.71547652b82fep+4;  // 16 / ln 2
constexpr double kExp16Step = 0x1.62e42fefa39efp-5;   // ln 2 / 16

struct Exp16Table {
  double value[16];  // 2^(-j/16)
  Exp16Table() {
    for (int j = 0; j < 16; ++j) value[j] = static_cast<double>(std::exp2(-static_cast<long double>(j) / 16));
  }
};

__attribute__((target("avx512f,avx512vl"))) void gaussianBinsWidest(float* spectrum, int32_t first, int32_t last,
                                                                     float centre, float width, float amplitude) {
  static const Exp16Table exp16;
  const __m512d low = _mm512_loadu_pd(exp16.value);
  const __m512d high = _mm512_loadu_pd(exp16.value + 8);
  const __m256 centres = _mm256_set1_ps(centre);
  const __m256 widths = _mm256_set1_ps(width);
  const __m256 amplitudes = _mm256_set1_ps(amplitude);
  const __m256 binScale = _mm256_set1_ps(1.0f / kBinsPerUnit);  // exact: k / 131072 = k x 2^-17
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d scale = _mm512_set1_pd(kExp16Scale);
  const __m512d round = _mm512_set1_pd(kIntegerRound);
  const __m512d stepSize = _mm512_set1_pd(kExp16Step);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d c2 = _mm512_set1_pd(0.5), c3 = _mm512_set1_pd(-1.0 / 6.0);
  const __m512d c4 = _mm512_set1_pd(1.0 / 24.0), c5 = _mm512_set1_pd(-1.0 / 120.0);
  const __m512i midpoint = _mm512_set1_epi64((1 << 28) - (1 << 15));
  const __m512i lowBits = _mm512_set1_epi64((1 << 29) - 1);
  const __m512i nearWidth = _mm512_set1_epi64(1 << 16);
  alignas(64) float squares[kChunk];
  alignas(64) double values[kChunk];
  for (int32_t k = first; k <= last; k += kChunk) {
    // The last vector of the last chunk may reach past `last`: its extra lanes are
    // computed but never stored.
    const int32_t count = std::min(kChunk, last - k + 1);
    const int vectors = (count + 7) / 8;
    // Short dependency chains per step, so many bins are in flight at once.
    for (int v = 0; v < vectors; ++v) {
      const __m256 bins = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(k + 8 * v), lanes));
      const __m256 y = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(bins, binScale), centres), widths);
      _mm256_store_ps(squares + 8 * v, _mm256_mul_ps(y, y));
    }
    __mmask8 anyNear = 0;
    for (int v = 0; v < vectors; ++v) {
      const __m512d s = _mm512_maskz_cvtps_pd(0xff, _mm256_load_ps(squares + 8 * v));  // masked: no undefined source
      const __m512d z = _mm512_add_pd(_mm512_mul_pd(s, scale), round);
      const __m512d r = _mm512_sub_pd(s, _mm512_mul_pd(_mm512_sub_pd(z, round), stepSize));
      // 1 - r + r^2/2 - r^3/6 + r^4/24 - r^5/120 as (1 - r) + r^2 (1/2 - r/6) + r^4 (1/24 - r/120).
      const __m512d r2 = _mm512_mul_pd(r, r);
      const __m512d p = _mm512_add_pd(
          _mm512_add_pd(_mm512_sub_pd(one, r), _mm512_mul_pd(r2, _mm512_add_pd(c2, _mm512_mul_pd(r, c3)))),
          _mm512_mul_pd(_mm512_mul_pd(r2, r2), _mm512_add_pd(c4, _mm512_mul_pd(r, c5))));
      const __m512i n = _mm512_castpd_si512(z);
      const __m512d e = _mm512_mul_pd(_mm512_permutex2var_pd(low, n, high), p);
      const __m512i value = _mm512_sub_epi64(_mm512_castpd_si512(e),
                                             _mm512_maskz_slli_epi64(0xff, _mm512_maskz_srli_epi64(0xff, n, 4), 52));
      anyNear |= _mm512_cmplt_epu64_mask(_mm512_and_si512(_mm512_sub_epi64(value, midpoint), lowBits), nearWidth);
      _mm512_store_si512(values + 8 * v, value);
    }
    if (anyNear != 0) {
      for (int n = 0; n < count; ++n)
        if (nearFloatMidpoint(values[n])) values[n] = std::exp(-static_cast<double>(squares[n]));
    }
    if (count == kChunk) {
      for (int v = 0; v < kChunk / 8; ++v) {
        const __m256 g = _mm512_maskz_cvtpd_ps(0xff, _mm512_load_pd(values + 8 * v));
        const __m256 term = _mm256_mul_ps(_mm256_div_ps(g, widths), amplitudes);
        float* out = spectrum + k + 8 * v;
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), term));
      }
      continue;
    }
    for (int v = 0; v < vectors; ++v) {
      const __m256 g = _mm512_maskz_cvtpd_ps(0xff, _mm512_load_pd(values + 8 * v));
      const __m256 term = _mm256_mul_ps(_mm256_div_ps(g, widths), amplitudes);
      const int32_t lanesLeft = count - 8 * v;
      const __mmask8 store = lanesLeft >= 8 ? 0xff : static_cast<__mmask8>((1u << lanesLeft) - 1);
      float* out = spectrum + k + 8 * v;
      _mm256_mask_storeu_ps(out, store, _mm256_add_ps(_mm256_maskz_loadu_ps(store, out), term));
    }
  }
}

SPECTRAL_VECTORISE __attribute__((target("avx2"))) void addConstantWide(float* spectrum, int32_t first, int32_t last,
                                                                         float term) {
  for (int32_t k = first; k <= last; ++k) spectrum[k] = spectrum[k] + term;
}

// Sixteen bins at a time, the last few under a mask.
__attribute__((target("avx512f"))) void addConstantWidest(float* spectrum, int32_t first, int32_t last, float term) {
  const __m512 terms = _mm512_set1_ps(term);
  int32_t k = first;
  for (; k + 15 <= last; k += 16)
    _mm512_storeu_ps(spectrum + k, _mm512_add_ps(_mm512_loadu_ps(spectrum + k), terms));
  if (k <= last) {
    const __mmask16 lanes = static_cast<__mmask16>((1u << (last - k + 1)) - 1);
    _mm512_mask_storeu_ps(spectrum + k, lanes, _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, spectrum + k), terms));
  }
}

#endif

void addRunConstant(float* spectrum, int32_t first, int32_t last, float term) {
#if LANES_WIDE
  const int width = lanes::width();
  if (width >= lanes::kWidest) {
    addConstantWidest(spectrum, first, last, term);
    return;
  }
  if (width >= lanes::kWide) {
    addConstantWide(spectrum, first, last, term);
    return;
  }
#endif
  addConstant(spectrum, first, last, term);
}

void addGaussianBins(float* spectrum, int32_t first, int32_t last, const Partial& p, const double* table) {
  if (first > last) return;
#if LANES_WIDE
  const int width = lanes::width();
  if (width >= lanes::kWidest) {
    gaussianBinsWidest(spectrum, first, last, p.centre, p.width, p.amplitude);
    return;
  }
  if (width >= lanes::kWide) {
    gaussianBinsWide(spectrum, first, last, p.centre, p.width, p.amplitude, table);
    return;
  }
#endif
  gaussianBinsPlain(spectrum, first, last, p.centre, p.width, p.amplitude, table);
}

// One side of the centre, where t = y^2 grows outwards: bins from..to, walked
// outwards from `from` (step +1 on the right, -1 on the left). Near the centre t
// changes slowly and g stays the same over runs of bins; outwards g falls through
// consecutive floats. The bins where g changes are found directly, kBatch at a time,
// from one exp at the batch's first bin k:
// - The approximation there is well inside g's rounding interval, so the exact
//   value exp(-t_k) is below g's upper midpoint, and so is every exact value
//   outwards (t only grows).
// - The j-th midpoint m_j below g is reached at T_j = t_k + ln(exp(-t_k) / m_j),
//   computed from the approximation by the series of -ln(1 - d), d = (value - m_j) /
//   value < 2^-18; its error is that of the approximation, below 2^-42. A bin whose
//   float t lies between T_j + 2^-40 and T_(j+1) - 2^-40 has an exact value inside
//   the j-th float's rounding interval by more than 2^-41 (relative), so libm's
//   value, within 2^-52, rounds to that float too.
// - The first bin with t >= T_j - 2^-40 follows from inverting t = ((k/131072 - c)
//   / b)^2 and is checked with its own t and its neighbour's (exact float operations,
//   monotone). If its t is not above T_j + 2^-40, the bin is ambiguous: the batch
//   ends there and that bin is computed on its own.
// Runs shorten outwards; once they average fewer than kShortRun bins, the rest of
// the side goes bin by bin.
constexpr int kBatch = 16;
constexpr int32_t kShortRun = 32;
constexpr double kBoundaryMargin = 0x1p-40;

class GaussianSide {
 public:
  GaussianSide(float* spectrum, const Partial& p, int32_t from, int32_t to, const double* table)
      : spectrum_(spectrum),
        p_(p),
        table_(table),
        centreBins_(static_cast<double>(p.centre) * kBinsPerUnit),  // exact
        widthBins_(std::fabs(static_cast<double>(p.width)) * kBinsPerUnit),
        step_(to >= from ? 1 : -1),
        k_(from),
        to_(to) {}

  // Adds the next batch of runs; false once the side is done (the rest added bin by
  // bin).
  bool addRuns() {
    const int32_t k = k_;
    if ((to_ - k) * step_ < kBatch * kShortRun) return finish();
    const float t = squareAt(k);
    // Where even g's first interval (at least 2^-24 of t) spans fewer than kShortRun
    // bins, runs are short from here on: bin by bin.
    if (widthBins_ * (std::sqrt(static_cast<double>(t) + 0x1p-24) - std::sqrt(static_cast<double>(t))) < kShortRun)
      return finish();
    const double value = approximateExp(t, table_);
    if (nearFloatMidpoint(value)) {
      addGaussianBins(spectrum_, k, k, p_, table_);
      k_ += step_;
      return true;
    }
    const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(value));  // normal: exp(-t) > 2^-22
    // first[j]: the first bin of the j-th float below g (first[0] = k); a bin past
    // `to` where the side ends first. Predicted for all j at once, each with the t
    // of the predicted bin and of the bin before it, then confirmed in order.
    int32_t first[kBatch + 1];
    double low[kBatch + 1], high[kBatch + 1];
    float at[kBatch + 1], before[kBatch + 1];
    predictBoundaries(bits, value, t, first, low, high, at, before);
    first[0] = k;
    const int32_t beyond = to_ + step_;
    int ends = kBatch;  // batches end early at an ambiguous bin or a failed search
    bool ambiguous = false;
    for (int j = 1; j <= kBatch; ++j) {
      int32_t bin = first[j];
      float square = at[j];
      const bool confirmed = (bin - first[j - 1]) * step_ > 0 && (bin == beyond || square >= low[j]) &&
                             static_cast<double>(before[j]) < low[j];
      if (!confirmed) {
        bin = std::max(bin * step_, first[j - 1] * step_) * step_;  // never before the previous
        if (!findFirst(bin, first[j - 1], low[j])) {
          ends = j - 1;
          break;
        }
        square = bin == beyond ? 0.0f : squareAt(bin);
      }
      first[j] = bin;
      if (bin == beyond) {
        ends = j;
        break;
      }
      if (!(static_cast<double>(square) > high[j])) {
        ends = j;
        ambiguous = true;
        break;
      }
    }
    for (int j = 0; j < ends; ++j) {
      if (first[j] == first[j + 1]) continue;
      const float g = std::bit_cast<float>(bits - j);
      const int32_t last = first[j + 1] - step_;
      addRunConstant(spectrum_, std::min(first[j], last), std::max(first[j], last), (g / p_.width) * p_.amplitude);
    }
    if (ends == 0 && !ambiguous) return finish();  // no boundary found: bin by bin
    int32_t next = first[ends];
    if (next == beyond) return false;
    if (ambiguous) {
      addGaussianBins(spectrum_, next, next, p_, table_);
      next += step_;
    }
    k_ = next;
    if (ends == kBatch && (next - k) * step_ < kBatch * kShortRun) return finish();
    return true;
  }

 private:
  float squareAt(int32_t k) const {
    const float y = offsetAt(k, p_);
    return y * y;
  }

  // For j = 1..kBatch: the limits on t around the j-th midpoint below g, the bin
  // predicted to be the first at or past the lower limit (clamped to the side, or
  // one past its end), the t of that bin and of the bin before it.
  void predictBoundaries(uint32_t bits, double value, float t, int32_t* first, double* low,
                         double* high, float* at, float* before) const {
    const double inverse = 1.0 / value;
    const double lastBin = static_cast<double>(to_);
    double predicted[kBatch + 1];
    for (int j = 1; j <= kBatch; ++j) {
      const double midpoint = (static_cast<double>(std::bit_cast<float>(bits - j + 1)) +
                               static_cast<double>(std::bit_cast<float>(bits - j))) * 0.5;
      const double d = (value - midpoint) * inverse;
      const double crossing = t + d * (1.0 + d * (0.5 + d * (1.0 / 3.0)));
      low[j] = crossing - kBoundaryMargin;
      high[j] = crossing + kBoundaryMargin;
      const double offset = widthBins_ * std::sqrt(std::max(low[j], 0.0));
      // Past the end (or not a number): one past the end.
      predicted[j] = step_ > 0 ? std::min(std::ceil(centreBins_ + offset), lastBin + 1.0)
                               : std::max(std::floor(centreBins_ - offset), lastBin - 1.0);
      if (!(predicted[j] == predicted[j])) predicted[j] = lastBin + step_;
    }
    for (int j = 1; j <= kBatch; ++j) {
      first[j] = static_cast<int32_t>(predicted[j]);
      at[j] = squareAt(first[j]);
      before[j] = squareAt(first[j] - step_);
    }
  }

  // Moves `bin` (a bin from `from` outwards, or `beyond`) to the first bin from `from`
  // outwards whose t is at least `low`; false if that takes more than a few steps.
  bool findFirst(int32_t& bin, int32_t from, double low) const {
    const int32_t beyond = to_ + step_;
    for (int tries = 0; tries < 4; ++tries) {
      if (bin != beyond && !(static_cast<double>(squareAt(bin)) >= low)) {
        bin += step_;  // not yet reached
        continue;
      }
      if (bin != from && static_cast<double>(squareAt(bin - step_)) >= low) {
        bin -= step_;  // reached earlier
        continue;
      }
      return true;
    }
    return false;
  }

  bool finish() {
    if ((to_ - k_) * step_ >= 0) addGaussianBins(spectrum_, std::min(k_, to_), std::max(k_, to_), p_, table_);
    return false;
  }

  float* spectrum_;
  const Partial p_;
  const double* table_;
  const double centreBins_;
  const double widthBins_;
  const int32_t step_;
  int32_t k_;  // next bin
  const int32_t to_;
};

void addGaussian(float* spectrum, const Partial& p, const double* table) {
  int32_t first, last;
  if (!binRange(p, 0.0, std::sqrt(static_cast<double>(kGaussianLimit)), 0, first, last) ||
      !trimToBand(p, insideGaussian, first, last))
    return;
  // First bin at or right of the centre; y^2 falls before it and rises from it.
  const double split = std::ceil(static_cast<double>(p.centre) * kBinsPerUnit);
  const int32_t right = split <= first ? first : split > last ? last + 1 : static_cast<int32_t>(split);
  // The two sides' runs are found in turns: each run's steps wait on each other,
  // the two sides' do not.
  GaussianSide leftSide(spectrum, p, right - 1, first, table);
  GaussianSide rightSide(spectrum, p, right, last, table);
  bool left = right > first;
  bool rightGoing = right <= last;
  while (left || rightGoing) {
    if (left) left = leftSide.addRuns();
    if (rightGoing) rightGoing = rightSide.addRuns();
  }
}

// Harmonics that provably add nothing anywhere (see above).
bool contributes(const Partial& p) {
  if (!std::isfinite(p.width) || p.width == 0.0f) return false;
  return p.amplitude != 0.0f || std::fabs(p.width) < FLT_MIN;
}

void accumulateBanded(const SpectralSettings& s, float* spectrum) {
  const Series series = seriesOf(s);
  const Profile profile = profileOf(s.profileType);
  if (profile == Profile::gaussian) {
    const double* table = expTable();
    for (int32_t i = 1; i < series.count; ++i) {
      const Partial p = partialOf(series, i, s.slope);
      if (contributes(p)) addGaussian(spectrum, p, table);
    }
    return;
  }
  StepSpectrum steps(2 * series.count);
  for (int32_t i = 1; i < series.count; ++i) {
    const Partial p = partialOf(series, i, s.slope);
    if (!contributes(p)) continue;
    if (profile == Profile::narrow) {
      addFlatBand(steps, p, insideNarrow, 0.0, 0.1, 0);
    } else if (profile == Profile::wide) {
      addFlatBand(steps, p, insideWide, 0.0, 5.0, 0);
    } else {
      addFlatBand(steps, p, insideSideBands, 0.4, 0.5, -1);
      addFlatBand(steps, p, insideSideBands, 0.4, 0.5, +1);
    }
  }
  steps.expand(spectrum);
}

// ---- Phases and normalisation ----

// The magnitudes in the transform's bit-reversed order. With n = 256 h + l, bin
// reversed(n) = 256 r(l) + r(h) (r reversing 8 bits): for eight l at a time and
// every h, the entries written share a cache line and the bins read stay within
// eight 1 KB stretches.
static_assert(SpectralWavetable::kSpectrumSize == 65536);
void reorder(const float* __restrict spectrum, const Fft& fft, float* __restrict reordered) {
  for (int32_t low = 0; low < 256; low += 8)
    for (int32_t n = low; n < SpectralWavetable::kSpectrumSize; n += 256)
      for (int32_t l = 0; l < 8; ++l) reordered[n + l] = spectrum[fft.reversed(n + l)];
}

// The waveform scaled to its peak: the largest |table[n]| (at least the floor; NaNs
// pass by as in a running maximum) taken in 16 lanes, which gives the same maximum.
[[gnu::always_inline]] inline void normaliseWaveform(float* table) {
  constexpr int kLanes = 16;
  float lanes[kLanes] = {};
  for (int32_t n = 0; n < SpectralWavetable::kSpectrumSize; n += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float a = std::fabs(table[n + l]);
      lanes[l] = lanes[l] < a ? a : lanes[l];
    }
  }
  float peak = kPeakFloor;
  for (float lane : lanes) peak = peak < lane ? lane : peak;
  const float factor = 1.0f / (peak * kPeakDivisor);
  for (int32_t n = 0; n < SpectralWavetable::kSpectrumSize; ++n) table[n] = table[n] * factor;
}

SPECTRAL_VECTORISE void normalisePlain(float* table) { normaliseWaveform(table); }

#if LANES_WIDE
SPECTRAL_VECTORISE __attribute__((target("avx2"))) void normaliseWide(float* table) { normaliseWaveform(table); }
#endif

void normalise(float* table) {
#if LANES_WIDE
  if (lanes::width() >= lanes::kWide) return normaliseWide(table);
#endif
  normalisePlain(table);
}

// ---- Phase rotations ----

// float(cos) and float(sin) of each phase as the library gives them, as
// maths::floatCosineSine computes them, a chunk at a time: the reduction and the
// series for every phase side by side (the same operations on each, so the same
// doubles), then floatCosineSine itself for the few outside the series' range or
// near a halfway point between floats. `sine` may be `phase` itself.
#if !defined(SONG_SMALL_PLAYER)
[[gnu::always_inline]] inline void cosineSines(const float* phase, float* cosine, float* sine, int32_t count) {
  for (int32_t from = 0; from < count; from += kChunk) {
    const int32_t size = std::min(kChunk, count - from);
    float x[kChunk];
    for (int32_t n = 0; n < size; ++n) x[n] = phase[from + n];
    double c[kChunk], s[kChunk];
    uint64_t clear[kChunk];
    uint64_t allClear = 1;
    for (int32_t n = 0; n < size; ++n) {
      const bool inRange = maths::detail::inSeriesRange(x[n]);
      double r;
      uint64_t k;
      maths::detail::quarterTurns(x[n], r, k);  // outside the range: values not used
      const double sineOfR = maths::detail::sineSeries(r), cosineOfR = maths::detail::cosineSeries(r);
      c[n] = maths::detail::quarterSelect(sineOfR, cosineOfR, k + 1);
      s[n] = maths::detail::quarterSelect(sineOfR, cosineOfR, k);
      // Bitwise, not logical: no branch, so the loop vectorises.
      clear[n] = static_cast<uint64_t>(inRange) & static_cast<uint64_t>(maths::detail::roundsLikeTheLibrary(c[n])) &
                 static_cast<uint64_t>(maths::detail::roundsLikeTheLibrary(s[n]));
      allClear &= clear[n];
    }
    for (int32_t n = 0; n < size; ++n) {
      cosine[from + n] = static_cast<float>(c[n]);
      sine[from + n] = static_cast<float>(s[n]);
    }
    if (allClear == 0) {
      for (int32_t n = 0; n < size; ++n)
        if (clear[n] == 0) maths::floatCosineSine(x[n], cosine[from + n], sine[from + n]);
    }
  }
}

SPECTRAL_VECTORISE void cosineSinesPlain(const float* phase, float* cosine, float* sine, int32_t count) {
  cosineSines(phase, cosine, sine, count);
}

#if LANES_WIDE
SPECTRAL_VECTORISE __attribute__((target("avx2"))) void cosineSinesWide(const float* phase, float* cosine,
                                                                         float* sine, int32_t count) {
  cosineSines(phase, cosine, sine, count);
}
#endif

#endif

void cosineSinesOf(const float* phase, float* cosine, float* sine, int32_t count) {
#if defined(SONG_SMALL_PLAYER)
  // The builds made for size: one at a time, the same floats in fewer bytes.
  for (int32_t n = 0; n < count; ++n) maths::floatCosineSine(phase[n], cosine[n], sine[n]);
#else
#if LANES_WIDE
  if (lanes::width() >= lanes::kWide) return cosineSinesWide(phase, cosine, sine, count);
#endif
  cosineSinesPlain(phase, cosine, sine, count);
#endif
}

}  // namespace

int32_t SpectralWavetable::harmonicCount(float harmonic, int32_t sampleRate) {
  const int32_t requested = maths::roundEven(harmonic * 255.0f);
  const int32_t limit = maths::roundEven(static_cast<float>(sampleRate) * 0.010696446f);
  const int64_t count = static_cast<int64_t>(std::min(requested, limit)) + 16;
  return count < 1 ? 1 : static_cast<int32_t>(count);
}

float SpectralWavetable::amplitude(int32_t i, float slope) {
  const float numerator = (i & 1) != 0 ? 1.0f : 2.0f;
  const float denominator = (1.0f - slope) * static_cast<float>(i) + 1.0f;
  if (denominator == 0.0f) return 0.0f;
  const float a = numerator / denominator;
  return std::isfinite(a) ? a : 0.0f;
}

void SpectralWavetable::computeSpectrum(const SpectralSettings& settings, float* spectrum, Method method) {
  fill(spectrum, 0, kSpectrumSize * sizeof(float));
  if (method == Method::everyBin)
    accumulateEveryBin(settings, spectrum);
  else
    accumulateBanded(settings, spectrum);
}

namespace {

constexpr std::size_t kBins = SpectralWavetable::kSpectrumSize;

// The workspace is one block, written in full by a build: five float arrays
// (spectrum, reordered, phases, cosine, sine), two double arrays (re, im) and the
// transform's tables, 3.5 MB.
std::size_t workspaceBytes() { return kBins * (5 * sizeof(float) + 2 * sizeof(double)) + Fft::storageBytes(kBins); }

}  // namespace

SpectralWorkspace::SpectralWorkspace()
    : spectrum(static_cast<float*>(allocateWorkPages(workspaceBytes()))),
      reordered(spectrum + kBins),
      re(reinterpret_cast<double*>(spectrum + 5 * kBins)),
      im(re + kBins),
      transform(SpectralWavetable::kSpectrumSize, im + kBins),
      phases_(spectrum + 2 * kBins),
      cosine_(spectrum + 3 * kBins),
      sine_(spectrum + 4 * kBins) {}

SpectralWorkspace::~SpectralWorkspace() { releaseWorkPages(spectrum, workspaceBytes()); }

SpectralWorkspace::Rotations SpectralWorkspace::rotations(const float* phaseTable, uint32_t start) {
  constexpr uint32_t kPhaseCount = SpectralWavetable::kSpectrumSize;
  const std::size_t bytes = kPhaseCount * sizeof(float);
  if (!valid_ || start != start_ || std::memcmp(phases_, phaseTable, bytes) != 0) {
    copy(phases_, phaseTable, bytes);
    start_ = start;
    // The phases in the transform's order, gathered into the sine array first.
    for (int32_t n = 0; n < SpectralWavetable::kSpectrumSize; ++n)
      sine_[n] = phases_[(start + static_cast<uint32_t>(transform.reversed(n))) % kPhaseCount];
    cosineSinesOf(sine_, cosine_, sine_, SpectralWavetable::kSpectrumSize);
    valid_ = true;
  }
  return {cosine_, sine_};
}

void SpectralWavetable::renderCycle(const float* spectrum, float* table, const PhaseSource& phases,
                                    SpectralWorkspace& workspace) {
  // Phase k is the table entry k places after the read position; a whole cycle is
  // taken, so the position ends where it started and is left as it is (builds on
  // several threads read it at once). The complex spectrum is written straight into
  // the transform's bit-reversed order.
  const uint32_t start = *phases.readPosition % kSpectrumSize;
  const SpectralWorkspace::Rotations rotations = workspace.rotations(phases.table, start);
  const Fft& fft = workspace.transform;
  reorder(spectrum, fft, workspace.reordered);
  // table[n] = (float)re[n]
  fft.transformRotatedReal(workspace.reordered, rotations.cosine, rotations.sine, workspace.re, workspace.im, table);
  normalise(table);
}

void SpectralWavetable::renderWaveform(const float* spectrum, float* table, const PhaseSource& phases,
                                       SpectralWorkspace& workspace) {
  renderCycle(spectrum, table, phases, workspace);
  // The upper half: zeros, which the positive finite factor keeps +0.
  fill(table + kSpectrumSize, 0, (kTableSize - kSpectrumSize) * sizeof(float));
}

void SpectralWavetable::buildWaveform(const SpectralSettings& settings, float* table, Method method,
                                      const PhaseSource& phases, SpectralWorkspace& workspace) {
  computeSpectrum(settings, workspace.spectrum, method);
  renderWaveform(workspace.spectrum, table, phases, workspace);
}

bool operator==(const SpectralSettings& a, const SpectralSettings& b) {
  return a.bandwidth == b.bandwidth && a.slope == b.slope && a.harmonic == b.harmonic &&
         a.bandwidthScale == b.bandwidthScale && a.profileType == b.profileType && a.sampleRate == b.sampleRate;
}

SpectralWavetable::~SpectralWavetable() {
  detach();
  release(own_);
}

void SpectralWavetable::detach() {
  if (owner_ != nullptr) {
    SpectralWavetable** link = &owner_->nextTwin_;
    while (*link != this) link = &(*link)->nextTwin_;
    *link = nextTwin_;
  } else if (nextTwin_ != nullptr) {
    // The first reader keeps reading the same table, now its own; the rest follow it.
    SpectralWavetable* heir = nextTwin_;
    std::swap(own_, heir->own_);
    heir->owner_ = nullptr;
    for (SpectralWavetable* t = heir->nextTwin_; t != nullptr; t = t->nextTwin_) t->owner_ = heir;
  }
  owner_ = nullptr;
  nextTwin_ = nullptr;
  table_ = own_;
}

void SpectralWavetable::updateSettings(float bandwidth, float bandwidthScale, float slope, float harmonic,
                                       int32_t profileType, int32_t sampleRate) {
  SpectralSettings& s = settings_;
  if (table_ != nullptr && bandwidth == s.bandwidth && bandwidthScale == s.bandwidthScale && slope == s.slope &&
      harmonic == s.harmonic && profileType == s.profileType)
    return;
  s.bandwidth = bandwidth;
  s.slope = slope;
  s.harmonic = harmonic;
  s.bandwidthScale = bandwidthScale;
  s.profileType = profileType;
  s.sampleRate = sampleRate;
  // Zero pages: the upper half is never written, and the lower half not before a build.
  if (table_ == nullptr) table_ = own_ = static_cast<float*>(allocateZeroed(kTableSize * sizeof(float)));
  stale_ = 1;
}

// Into the table in place, whose upper half is zero already (every table is).
void SpectralWavetable::build(SpectralWorkspace* workspace) {
  if (stale_ == 0) return;
  stale_ = 0;
  detach();
  if (workspace != nullptr) {
    computeSpectrum(settings_, workspace->spectrum, Method::banded);
    renderCycle(workspace->spectrum, table_, phases_, *workspace);
  } else {
    SpectralWorkspace own;
    computeSpectrum(settings_, own.spectrum, Method::banded);
    renderCycle(own.spectrum, table_, phases_, own);
  }
}

float* SpectralWavetable::exchangeTable(float* built, const SpectralSettings& settings) {
  detach();
  float* const previous = own_;
  table_ = own_ = built;
  settings_ = settings;
  stale_ = 0;
  return previous;
}

bool SpectralWavetable::shareBuiltTwin(SpectralWavetable& twin) {
  if (stale_ == 0 || &twin == this || twin.table_ == nullptr || twin.stale_ != 0 || !(twin.settings_ == settings_))
    return false;
  stale_ = 0;
  detach();  // may make the twin the owner of the table it reads
  SpectralWavetable* const owner = twin.owner_ != nullptr ? twin.owner_ : &twin;
  owner_ = owner;
  nextTwin_ = owner->nextTwin_;
  owner->nextTwin_ = this;
  table_ = owner->table_;
  return true;
}
