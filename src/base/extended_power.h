// The shared power function without an 80-bit long double (MSVC, and any C runtime
// whose exp2l/log2l round differently): 2^(y * log2 x) computed with pairs of
// doubles (about 106 bits) and rounded the way the 80-bit evaluation rounds: log2 x
// to a 64-bit significand, the product with y to 64 bits, 2^t to 64 bits, then to
// double.
#pragma once

namespace maths {

double extendedPower(double x, double y);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The 80-bit evaluation by the x87 instructions themselves (fyl2x or fyl2xp1, then
// frndint, f2xm1 and fscale), the sequence the GNU C library runs for log2l and
// exp2l: for C runtimes whose own log2l and exp2l round differently (MinGW-w64's
// differ in about 1 case in 20000). Needs the x87 unit at 64-bit precision.
double x87Power(double x, double y);
#endif

}  // namespace maths
