#include "dsp/distortion.h"

#include <cmath>
#include <cstring>

#include "base/lanes.h"
#include "base/maths.h"


namespace {

constexpr int32_t kFrames = 256;

struct HardClip {
  static float shape(float c) { return c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c); }
};
struct Saturate {
  static float shape(float c) { return maths::hyperbolicTangent(c); }
};
struct Fold {
  static float shape(float c) { return static_cast<float>(std::sin(static_cast<double>(c))); }
};

// maths::roundEven inlined: adding and taking away 2^52 rounds to the nearest integer,
// ties to even, in the default rounding mode, exactly as nearbyint does below 2^52.
inline int32_t roundEven(double x) {
  const double magnitude = std::fabs(x);
  double r = x;
  if (magnitude < 4503599627370496.0) r = std::copysign((magnitude + 4503599627370496.0) - 4503599627370496.0, x);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// Quantises v to steps of 1/t; NaN or out-of-range products give the lowest integer.
inline float quantise(float v, float t, float u) { return static_cast<float>(roundEven(v * t)) * u; }

// Sample hold and bit reduction around a shaping function. The shaped value is only
// needed on the frames that take a new held value, so it is computed only there.
template <typename Shape>
void runHeld(StereoBuffer mix, DistortionState& state, float drive, float holdLimit, float t, float u) {
  float heldLeft = state.heldLeft, heldRight = state.heldRight;
  int32_t counter = state.holdCounter;
  for (int32_t n = 0; n < kFrames; ++n) {
    if (static_cast<float>(counter) >= holdLimit) {
      heldLeft = Shape::shape(drive * mix.left[n]);
      heldRight = Shape::shape(drive * mix.right[n]);
      counter = 0;
    } else {
      ++counter;
    }
    mix.left[n] = quantise(heldLeft, t, u);
    mix.right[n] = quantise(heldRight, t, u);
  }
  state.heldLeft = heldLeft;
  state.heldRight = heldRight;
  state.holdCounter = counter;
}

// sign(x) * table[round(32768 |x|)]; magnitudes from 32767.5/32768 up (and NaN,
// whose sign counts as 0) read the last entry. (SSE2 builds run the four-lane form.)
[[maybe_unused]] inline float shapeSample(const float* table, float x) {
  const float a = 32768.0f * std::fabs(x);
  // Below 2^23 adding and taking away 2^23 rounds ties to even, as nearbyint does.
  const int32_t index = a < 32767.5f ? static_cast<int32_t>((a + 8388608.0f) - 8388608.0f) : Distortion::kTableSize - 1;
  // The entry with x's sign bit (a negation for negative x), and +0 for zero and NaN,
  // without branches.
  uint32_t entry, sign;
  std::memcpy(&entry, &table[index], sizeof entry);
  std::memcpy(&sign, &x, sizeof sign);
  const uint32_t keep = ((x > 0.0f) | (x < 0.0f)) ? 0xFFFFFFFFu : 0u;
  const uint32_t bits = (entry ^ (sign & 0x80000000u)) & keep;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

#if LANES_SSE2
// shapeSample on four samples at a time, lane by lane the same operations: the
// conversion rounds to nearest even (the default rounding mode) and is used only below
// 32767.5; a linear table's entry is computed as (float)index * slope, which its build
// checked to equal the stored entry for every index.
template <bool kLinear>
void shapeChannel(float* data, const float* table, float slope) {
  const __m128 magnitudeBits = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 limit = _mm_set1_ps(32767.5f);
  const __m128i last = _mm_set1_epi32(Distortion::kTableSize - 1);
  const __m128 vSlope = _mm_set1_ps(slope);
  const __m128 zero = _mm_setzero_ps();
  for (int32_t n = 0; n < kFrames; n += 4) {
    const __m128 x = _mm_loadu_ps(data + n);
    const __m128 a = _mm_mul_ps(scale, _mm_and_ps(x, magnitudeBits));
    const __m128i inRange = _mm_castps_si128(_mm_cmplt_ps(a, limit));
    const __m128i index = _mm_or_si128(_mm_and_si128(inRange, _mm_cvtps_epi32(a)), _mm_andnot_si128(inRange, last));
    __m128 entry;
    if constexpr (kLinear) {
      entry = _mm_mul_ps(_mm_cvtepi32_ps(index), vSlope);
    } else {
      alignas(16) int32_t i[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
      entry = _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
    }
    const __m128 keep = _mm_or_ps(_mm_cmplt_ps(x, zero), _mm_cmpgt_ps(x, zero));
    _mm_storeu_ps(data + n, _mm_and_ps(_mm_xor_ps(entry, _mm_and_ps(x, signBit)), keep));
  }
}
#endif

// float(power(x, g) * scale) for x in (0, 1), g in [0, 1] and a positive scale,
// mostly without the extended precision, as maths::floatPower does it: exp2(g log2 x)
// in double is within 2^-44 of x^g (|g log2 x| <= 15 here) and power's double within
// 2^-52, so with the scale's product rounded both ways the two products lie within
// 2^-42 of each other. Where the fast product lies farther than 2^-32 of itself from
// both halfway points around its float, both round to that float; otherwise power
// decides. For the usual exponent 1, x itself is x^g, exactly: no logarithm needed.
float scaledPower(double x, double g, double scale) {
  float f;
  const double xg = g == 1.0 ? x : std::exp2(g * std::log2(x));
  if (maths::roundsClearOfHalfway(xg * scale, f)) return f;
  return static_cast<float>(maths::power(x, g) * scale);
}

}  // namespace

void Distortion::buildTable(float exponent, float drive) {
  const double g = exponent;
  const double scale = maths::power(drive, g);
  // Entry 0 from power itself: the fast form would take the logarithm of 0.
  table[0] = static_cast<float>(maths::power(0.0, g) * scale);
  const bool fast = g >= 0.0 && g <= 1.0 && scale > 0.0 && scale <= 0x1p64;
  for (int32_t i = 1; i < kTableSize; ++i) {
    const double x = static_cast<double>(i) / 32768.0;
    table[i] = fast ? scaledPower(x, g, scale) : static_cast<float>(maths::power(x, g) * scale);
  }
  tableSlope = table[1];
  tableLinear = true;
  for (int32_t i = 0; i < kTableSize && tableLinear; ++i) {
    tableLinear = table[i] == static_cast<float>(i) * tableSlope;
  }
  tableExponent = exponent;
  tableDrive = drive;
  tableValid = true;
}

void Distortion::run(StereoBuffer mix, DistortionState& state, const DistortionSettings& settings) {
  const float mode = settings.mode;
  const float driveValue = settings.drive;
  const float hold = settings.hold;
  const float resolution = settings.resolution;

  const float g = 1.0f - resolution;
  const auto t = static_cast<float>(maths::power(2.0, 24.0 - 23.0 * static_cast<double>(g)));
  const float u = 1.0f / t;
  const float drive = 1.0f + 16.0f * driveValue;

  const float holdLimit = 39.0f - 39.0f * hold;
  if (mode < 0.25f) {
    runHeld<HardClip>(mix, state, drive, holdLimit, t, u);
  } else if (mode < 0.5f) {
    runHeld<Saturate>(mix, state, drive, holdLimit, t, u);
  } else if (mode < 0.75f) {
    runHeld<Fold>(mix, state, drive, holdLimit, t, u);
  } else {
    // Only this mode reads the table, so it is (re)built only when this mode runs.
    if (!tableValid || g != tableExponent || drive != tableDrive) buildTable(g, drive);
    shapeFromTable(mix);
  }
}

void Distortion::shapeFromTable(StereoBuffer mix) const {
#if LANES_SSE2
  float* const channels[2] = {mix.left, mix.right};
  for (float* channel : channels) {
    if (tableLinear) {
      shapeChannel<true>(channel, table, tableSlope);
    } else {
      shapeChannel<false>(channel, table, tableSlope);
    }
  }
#else
  for (int32_t n = 0; n < kFrames; ++n) {
    mix.left[n] = shapeSample(table, mix.left[n]);
    mix.right[n] = shapeSample(table, mix.right[n]);
  }
#endif
}
