#include "base/extended_power.h"

#include <cmath>
#include <limits>

namespace maths {
namespace {

// A value as the unevaluated sum hi + lo, |lo| at most half an ulp of hi. All steps
// use plain double operations (no fused multiply-add), so the results are the same
// on every compiler.
struct Pair {
  double hi;
  double lo;
};

Pair twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Pair quickTwoSum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  return {s, b - (s - a)};
}

void split(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

Pair twoProduct(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

Pair add(Pair a, Pair b) {
  Pair s = twoSum(a.hi, b.hi);
  const Pair t = twoSum(a.lo, b.lo);
  s.lo += t.hi;
  s = quickTwoSum(s.hi, s.lo);
  s.lo += t.lo;
  return quickTwoSum(s.hi, s.lo);
}

Pair multiply(Pair a, Pair b) {
  Pair p = twoProduct(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return quickTwoSum(p.hi, p.lo);
}

Pair scale(Pair a, int exponent) { return {std::ldexp(a.hi, exponent), std::ldexp(a.lo, exponent)}; }

Pair fromDouble(double a) { return {a, 0.0}; }

Pair divide(Pair a, double b) {
  const double q1 = a.hi / b;
  const Pair p = twoProduct(q1, b);
  const double q2 = (((a.hi - p.hi) - p.lo) + a.lo) / b;
  return quickTwoSum(q1, q2);
}

constexpr Pair kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr Pair kLog2e = {0x1.71547652b82fep0, 0x1.777d0ffda0d24p-56};

// e^r - 1 for |r| <= 0.36: a Taylor sum for r / 1024, then ten doublings of the
// argument through (1 + u)^2 - 1 = 2u + u^2, which keep the small part exact.
Pair expMinusOneReduced(Pair r) {
  const Pair x = scale(r, -10);
  Pair term = x;
  Pair sum = x;
  for (int k = 2; k <= 10; ++k) {
    term = divide(multiply(term, x), k);
    sum = add(sum, term);
  }
  for (int i = 0; i < 10; ++i) sum = add(scale(sum, 1), multiply(sum, sum));
  return sum;
}

// e^y for a double y in the normal range.
Pair exponential(double y) {
  const double k = std::nearbyint(y * kLog2e.hi);
  const Pair kLn2High = twoProduct(k, kLn2.hi);
  const Pair r = add(add(fromDouble(y), {-kLn2High.hi, -kLn2High.lo}), fromDouble(-k * kLn2.lo));
  return scale(add(fromDouble(1.0), expMinusOneReduced(r)), static_cast<int>(k));
}

// ln x for a positive finite x: one Newton step from the library's double result,
// y + x e^-y - 1, doubles the number of correct bits (so whatever the library's last
// bit, the result is the same). Tiny x are scaled up first so that e^-y stays finite.
Pair naturalLog(double x) {
  if (x < 0x1p-900) return add(naturalLog(x * 0x1p200), multiply(fromDouble(-200.0), kLn2));
  const double y = std::log(x);
  const Pair p = multiply(fromDouble(x), exponential(-y));
  return add(fromDouble(y), add(p, fromDouble(-1.0)));
}

// The pair rounded to a 64-bit significand (ties to even), as a pair again.
Pair roundTo64Bits(Pair a) {
  a = quickTwoSum(a.hi, a.lo);
  if (a.lo == 0.0 || !std::isfinite(a.hi)) return a;
  int exponent = std::ilogb(a.hi);
  // Just below a power of two the value's exponent is one less than hi's.
  if (std::fabs(a.hi) == std::ldexp(1.0, exponent) && (a.lo < 0.0) != (a.hi < 0.0)) --exponent;
  const double ulp = std::ldexp(1.0, exponent - 63);
  // hi is a multiple of 2^11 ulps, so the parity of the rounded count of ulps in lo is
  // the parity of the 64-bit result: nearbyint's ties-to-even is the right tie rule.
  return {a.hi, std::nearbyint(a.lo / ulp) * ulp};
}

// log2 x rounded to a 64-bit significand.
Pair log2To64Bits(double x) { return roundTo64Bits(multiply(naturalLog(x), kLog2e)); }

}  // namespace

double extendedPower(double x, double y) {
  if (x == 0.0) return 0.0;
  if (std::isnan(x) || std::isnan(y) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(x)) {
    if (y == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return y > 0.0 ? x : 0.0;
  }
  const Pair log2x = log2To64Bits(x);
  // y log2 x, rounded to 64 bits: both partial products exactly, then their sum.
  const Pair t = roundTo64Bits(add(twoProduct(y, log2x.hi), twoProduct(y, log2x.lo)));
  if (std::isnan(t.hi)) return std::numeric_limits<double>::quiet_NaN();
  if (t.hi >= 1100.0) return std::numeric_limits<double>::infinity();
  if (t.hi <= -1200.0) return 0.0;
  // 2^t = 2^n 2^f with n the nearest integer; 2^f is rounded to 64 bits, then to
  // double by one exact-sum addition, then scaled (exact unless the result is
  // outside the normal range).
  const double n = std::nearbyint(t.hi);
  const Pair f = add(fromDouble(t.hi - n), fromDouble(t.lo));
  const Pair twoToF = roundTo64Bits(add(fromDouble(1.0), expMinusOneReduced(multiply(f, kLn2))));
  return std::ldexp(twoToF.hi + twoToF.lo, static_cast<int>(n));
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
namespace {

// log2 x: fyl2xp1 on x - 1 when |x - 1| < 0.29 (the double constant), else fyl2x.
long double x87Log2(long double x) {
  long double result;
  const long double xMinusOne = x - 1.0L;
  if (__builtin_fabsl(xMinusOne) < static_cast<long double>(0.29)) {
    __asm__("fyl2xp1" : "=t"(result) : "0"(xMinusOne), "u"(1.0L) : "st(1)");
  } else {
    __asm__("fyl2x" : "=t"(result) : "0"(x), "u"(1.0L) : "st(1)");
  }
  return result;
}

// 2^t: f2xm1 on the fraction left of the nearest integer, plus 1, scaled.
long double x87Exp2(long double t) {
  if (__builtin_isinf(t)) return t > 0 ? t : 0.0L;
  long double whole;
  long double result;
  __asm__("frndint" : "=t"(whole) : "0"(t));
  __asm__("f2xm1" : "=t"(result) : "0"(t - whole));
  result += 1.0L;
  __asm__("fscale" : "=t"(result) : "0"(result), "u"(whole));
  return result;
}

}  // namespace

double x87Power(double x, double y) {
  if (x == 0.0) return 0.0;
  return static_cast<double>(x87Exp2(static_cast<long double>(y) * x87Log2(static_cast<long double>(x))));
}
#endif

}  // namespace maths
