// Shared arithmetic of the synthesizer. Every function here is exact to the bit
// on every platform: the render path must give identical output everywhere.
#pragma once
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace maths {

// 2*pi, pi/2 and 1/pi as the single-precision constants the DSP code uses.
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kInvPi = 0.31830987f;

// x^y = 2^(y * log2 x) in 80-bit extended precision; 0 for x = 0 whatever y is.
double power(double x, double y);

// Whether a and b hold the same bits: unlike ==, -0 differs from +0 and a NaN equals
// a NaN of the same bits.
inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// maths::power remembering its last arguments and result: the same arguments, bit for
// bit, give the same result without the logarithm and the exponential again.
class PowerCache {
 public:
  double operator()(double x, double y) {
    if (!sameBits(x, x_) || !sameBits(y, y_)) x_ = x, y_ = y, result_ = power(x, y);
    return result_;
  }

 private:
  double x_ = 0.0, y_ = 0.0, result_ = 0.0;  // power(0, 0) is 0
};

// float(power(x, y)), mostly without the extended precision. For results well inside
// float's normal range, exp2(y * log2 x) in double is within 2^-44 of x^y (relative; the
// logarithm, product and exponential each err by about one double unit, and |y log2 x|
// is below 128), and power's own double within 2^-52. Where the double result lies
// farther than 2^-32 of itself from both halfway points around its float, both round
// to that float; otherwise (about 1 case in 100) power itself decides.
float floatPower(double x, double y);

// Sets f to float(v) when v (in [2^-125, 2^127]) lies farther than 2^-32 of itself from
// both halfway points around that float, so that any double that close to v rounds to
// f as well; otherwise returns false.
inline bool roundsClearOfHalfway(double v, float& f) {
  if (!(v >= 0x1p-125 && v <= 0x1p127)) return false;
  f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const uint32_t belowBits = bits - 1, aboveBits = bits + 1;
  float below, above;
  std::memcpy(&below, &belowBits, sizeof below);
  std::memcpy(&above, &aboveBits, sizeof above);
  const double margin = v * 0x1p-32;
  // Halfway points, exact in double (floats have 24 significant bits).
  const double low = (static_cast<double>(f) + below) * 0.5;
  const double high = (static_cast<double>(f) + above) * 0.5;
  return v - low > margin && high - v > margin;
}

// floatPower remembering its last arguments and result, as PowerCache does.
class FloatPowerCache {
 public:
  float operator()(double x, double y) {
    if (std::memcmp(&x, &x_, sizeof x) != 0 || std::memcmp(&y, &y_, sizeof y) != 0)
      x_ = x, y_ = y, result_ = floatPower(x, y);
    return result_;
  }

 private:
  double x_ = 0.0, y_ = 0.0;
  float result_ = 0.0f;  // power(0, 0) is 0
};

// (e^x - e^-x) / 2 with e^-x rounded to single precision first; single result.
float hyperbolicSine(double x);

// 1 - 2 / (e^(2x) + 1), single result.
float hyperbolicTangent(double x);

namespace detail {
// sin(r) and cos(r) for |r| <= pi/4 + 2^-40 by their Taylor series to r^17 and r^16:
// the terms left out are below 2^-58 of the result, and the evaluation errs by a few
// units in the last place of the double.
inline double sineSeries(double r) {
  const double z = r * r;
  const double p = -1.0 / 6.0 +
                   z * (1.0 / 120.0 +
                        z * (-1.0 / 5040.0 +
                             z * (1.0 / 362880.0 +
                                  z * (-1.0 / 39916800.0 +
                                       z * (1.0 / 6227020800.0 +
                                            z * (-1.0 / 1307674368000.0 + z * (1.0 / 355687428096000.0)))))));
  return r + r * (z * p);
}
inline double cosineSeries(double r) {
  const double z = r * r;
  const double p = 1.0 / 24.0 +
                   z * (-1.0 / 720.0 +
                        z * (1.0 / 40320.0 +
                             z * (-1.0 / 3628800.0 +
                                  z * (1.0 / 479001600.0 +
                                       z * (-1.0 / 87178291200.0 + z * (1.0 / 20922789888000.0))))));
  return 1.0 - z * (0.5 - z * p);
}
}  // namespace detail

namespace detail {
// The range where floatSine and floatCosineSine take the series.
inline bool inSeriesRange(float x) { return (x >= 0x1p-12f) & (x <= 1024.0f); }  // no branch: vectorises

// x less k quarter turns (see floatSine), for x in the series' range.
inline void quarterTurns(double x, double& r, uint64_t& k) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kQuarter1 = 1.57079632673412561417e+00;   // first 33 bits of pi/2
  constexpr double kQuarter2 = 6.07710050630396597660e-11;   // next 33 bits
  constexpr double kQuarter3 = 2.02226624879595063154e-21;   // the rest, rounded
  const double shifted = x * kTwoOverPi + 6755399441055744.0;
  std::memcpy(&k, &shifted, sizeof k);  // the low bits: the nearest integer
  const double kd = shifted - 6755399441055744.0;
  r = ((x - kd * kQuarter1) - kd * kQuarter2) - kd * kQuarter3;
}

// The sine of r plus k quarter turns, in double.
inline double quarterSine(double r, uint64_t k) {
  const double y = (k & 1u) != 0 ? cosineSeries(r) : sineSeries(r);
  return (k & 2u) != 0 ? -y : y;
}

// The same from the sine and cosine of r, both computed already, chosen and negated
// on their bits (no branch: vectorises).
inline double quarterSelect(double sineOfR, double cosineOfR, uint64_t k) {
  uint64_t sineBits, cosineBits;
  std::memcpy(&sineBits, &sineOfR, sizeof sineBits);
  std::memcpy(&cosineBits, &cosineOfR, sizeof cosineBits);
  const uint64_t odd = uint64_t{0} - (k & 1u);  // all ones for an odd k
  const uint64_t bits = ((cosineBits & odd) | (sineBits & ~odd)) ^ ((k & 2u) << 62);  // sign flipped for k & 2
  double y;
  std::memcpy(&y, &bits, sizeof y);
  return y;
}

// Whether the double y lies clear of the halfway points between floats, and in
// float's normal range, so that it rounds as the library's value does (see floatSine).
inline bool roundsLikeTheLibrary(double y) {
  uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const uint64_t low = bits & ((uint64_t{1} << 29) - 1);  // below float's last place
  const bool nearMidpoint = low - ((uint64_t{1} << 28) - (uint64_t{1} << 12)) < (uint64_t{1} << 13);
  return !nearMidpoint & (std::fabs(y) >= 0x1p-125);
}
}  // namespace detail

// float(sin(x)) with the library's double sine, without calling it for 2^-12 <= x <= 1024.
// x less k quarter turns (k the nearest integer to x / (pi/2), 0..652) is taken in three
// steps with pi/2 in three parts of 33, 33 and 53 bits (the first two products and the
// first difference exact): the remainder r errs by about one unit of its own last place,
// even at the floats nearest a multiple of pi/2. With the series that puts the double
// within 2^-49 (relative) of the true sine; the library's is within 2^-52. Where the
// double lies farther than 2^-41 of itself from the halfway point between two floats,
// the true sine and the library's lie on its side of it and round to the same float;
// nearer (about one argument in 65000), and outside the range, the library decides.
// Every float of the range was compared with the library once, sine and cosine: none
// differs.
inline float floatSine(float x) {
  if (detail::inSeriesRange(x)) {
    double r;
    uint64_t k;
    detail::quarterTurns(x, r, k);
    const double y = detail::quarterSine(r, k);
    if (detail::roundsLikeTheLibrary(y)) return static_cast<float>(y);
  }
  return static_cast<float>(std::sin(static_cast<double>(x)));
}

// float(cos(x)) with the library's double cosine, as floatSine: the sine one quarter
// turn on.
inline float floatCosine(float x) {
#if !defined(SONG_SMALL_PLAYER)  // the builds made for size call the library: the same floats in fewer bytes
  if (detail::inSeriesRange(x)) {
    double r;
    uint64_t k;
    detail::quarterTurns(x, r, k);
    const double y = detail::quarterSine(r, k + 1);
    if (detail::roundsLikeTheLibrary(y)) return static_cast<float>(y);
  }
#endif
  return static_cast<float>(std::cos(static_cast<double>(x)));
}

// float(cos(x)) and float(sin(x)) with the library's double cosine and sine, the same
// way from one remainder: cos x is the sine one quarter turn on. The smallest cosines,
// at the floats nearest pi/2 and 3 pi/2, have |r| > 2^-27, where r errs by about one
// unit of its own last place as well.
void floatCosineSine(float x, float& cosine, float& sine);

// A value whose exponent field is zero (zero or subnormal) becomes exactly +0.
inline float flush(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7F800000u) == 0 ? 0.0f : v;
}

// fmod(s, turn), exactly. For a turn of float precision (24 significant bits) and fewer
// than 2^29 turns in s, q turns (q the quotient truncated) are exact in double, and so is
// s less them: the difference is below two turns and made of bits both have. The
// quotient rounded by the division may be one too high or too low, which one exact
// turn added or taken away puts right. Other arguments go to fmod.
inline double remainderOfTurns(double s, double turn) {
  const double magnitude = std::fabs(s);
  if (!(turn > 0.0 && magnitude < 536870912.0 * turn && static_cast<double>(static_cast<float>(turn)) == turn))
    return std::fmod(s, turn);
  const auto q = static_cast<double>(static_cast<int64_t>(magnitude / turn));
  double r = magnitude - q * turn;
  if (r < 0.0) r += turn;
  if (r >= turn) r -= turn;
  return s < 0.0 ? -r : r;
}

// fmod(s, turn), exactly: the one-cycle cases by a subtraction, which is exact there
// (s and turn are within a factor of two of each other), the rest by fmod.
inline double reduceTurn(double s, double turn) {
  if (s >= 0.0) {
    if (s < turn) return s;
    if (s < 2.0 * turn) return s - turn;
  } else {
    if (s > -turn) return s;
    if (s > -2.0 * turn) return s + turn;
  }
  return remainderOfTurns(s, turn);
}

// Nearest integer, ties to even (the default rounding mode); INT32_MIN out of range or
// for NaN, as the processor's own conversion gives. Below 2^51 in magnitude, adding and
// taking away 1.5 * 2^52 rounds exactly so (the sum's unit is 1); anything larger is out
// of range anyway.
inline int32_t roundEven(double x) {
  if (!(std::fabs(x) < 2251799813685248.0)) return INT32_MIN;
  const double r = (x + 6755399441055744.0) - 6755399441055744.0;
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}
int64_t roundEven64(double x);

}  // namespace maths
