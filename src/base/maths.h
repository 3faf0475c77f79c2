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

// maths::power remembering its last arguments and result: the same arguments, bit for
// bit, give the same result without the logarithm and the exponential again.
class PowerCache {
 public:
  double operator()(double x, double y) {
    if (!sameBits(x, x_) || !sameBits(y, y_)) x_ = x, y_ = y, result_ = power(x, y);
    return result_;
  }

 private:
  static bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  double x_ = 0.0, y_ = 0.0, result_ = 0.0;  // power(0, 0) is 0
};

// float(power(x, y)), mostly without the extended precision. For results well inside
// float's normal range, exp2(y * log2 x) in double is within 2^-44 of x^y (relative; the
// logarithm, product and exponential each err by about one double unit, and |y log2 x|
// is below 128), and power's own double within 2^-52. Where the double result lies
// farther than 2^-32 of itself from both halfway points around its float, both round
// to that float; otherwise (about 1 case in 100) power itself decides.
float floatPower(double x, double y);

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
