// Shared arithmetic of the synthesizer. Every function here is exact to the bit
// on every platform: the render path must give identical output everywhere.
#pragma once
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
  return std::fmod(s, turn);
}

// Nearest integer, ties to even (the default rounding mode).
int32_t roundEven(double x);
int64_t roundEven64(double x);

}  // namespace maths
