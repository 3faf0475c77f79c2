/*
 * The out-of-line parts of the shared arithmetic. power takes one of three exact-to-the-bit routes
 * chosen at build time. floatPower and floatCosineSine try a cheaper double evaluation first and
 * fall back to power or the library whenever that result lies too near a rounding boundary.
 */
#include "base/maths.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/extended_power.h"

namespace maths {

double power(double x, double y) {
  // Zero gives zero for every y, negative or NaN too, before any logarithm is taken.
  if (x == 0.0) return 0.0;
#if defined(_WIN32) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  return x87Power(x, y);  // MinGW-w64's log2l and exp2l round differently in rare cases
#elif LDBL_MANT_DIG == 64
  return static_cast<double>(exp2l(static_cast<long double>(y) * log2l(static_cast<long double>(x))));
#else
  return extendedPower(x, y);  // long double is double here
#endif
}

float floatPower(double x, double y) {
  float f;
  // The fast path only for positive finite x and finite y. Zero, negatives, infinities, NaN and
  // near-halfway results all go to power.
  if (x > 0.0 && x <= DBL_MAX && std::fabs(y) <= DBL_MAX &&
      roundsClearOfHalfway(y == 1.0 ? x : std::exp2(y * std::log2(x)), f))  // x^1 is x, exactly
    return f;
  return static_cast<float>(power(x, y));
}

void floatCosineSine(float x, float& cosine, float& sine) {
  const auto libraryCosine = [x] { return static_cast<float>(std::cos(static_cast<double>(x))); };
  const auto librarySine = [x] { return static_cast<float>(std::sin(static_cast<double>(x))); };
#if !defined(SONG_SMALL_PLAYER)  // the builds made for size call the library: the same floats in fewer bytes
  if (detail::inSeriesRange(x)) {
    double r;
    uint64_t k;
    detail::quarterTurns(x, r, k);
    // One remainder serves both: the cosine is the sine at k + 1 quarter turns. Each value falls
    // back to the library on its own.
    const double c = detail::quarterSine(r, k + 1), s = detail::quarterSine(r, k);
    cosine = detail::roundsLikeTheLibrary(c) ? static_cast<float>(c) : libraryCosine();
    sine = detail::roundsLikeTheLibrary(s) ? static_cast<float>(s) : librarySine();
    return;
  }
#endif
  cosine = libraryCosine();
  sine = librarySine();
}

float hyperbolicSine(double x) {
  const double negative = static_cast<float>(std::exp(-x));
  return static_cast<float>((std::exp(x) - negative) / 2.0);
}

float hyperbolicTangent(double x) {
  return static_cast<float>(1.0 - 2.0 / (std::exp(2.0 * x) + 1.0));
}

int64_t roundEven64(double x) {
  const double r = std::nearbyint(x);
  // 2^63 is exact in double, so the check admits exactly int64's range. NaN fails both comparisons
  // and, like 1e19, gives INT64_MIN.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(r);
}

}  // namespace maths
