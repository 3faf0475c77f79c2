// The power function's two stand-ins for the 80-bit library evaluation: the x87
// instruction sequence (must equal it bit for bit) and the pair-of-doubles
// evaluation for compilers without an 80-bit long double (equal but for the rare
// cases where the library's own 80-bit steps are off by one in their last bit).
#include "base/extended_power.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "base/maths.h"

namespace {

#if LDBL_MANT_DIG == 64
double libraryPower(double x, double y) {
  if (x == 0.0) return 0.0;
  return static_cast<double>(exp2l(static_cast<long double>(y) * log2l(static_cast<long double>(x))));
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Arguments as the synthesizer passes them: envelope levels and exponents, decibel
// gains (10^(v/10)), octave factors, detune cents, distortion tables.
template <typename Check>
void forSynthesizerArguments(int count, Check check) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < count; ++i) {
    const float u = unit(random);
    const float v = unit(random);
    switch (i % 5) {
      case 0: check(u, 0.1 + 20.0 * v); break;                                 // envelope level ^ exponent
      case 1: check(10.0, static_cast<double>((v * 120.0f - 60.0f) * 0.1f)); break;  // decibels
      case 2: check(2.0, std::floor(v * 21.0) - 10.0); break;                  // octaves
      case 3: check(2.0, static_cast<double>(v * 256.0f) / 1200.0); break;     // cents
      default: check(static_cast<double>(static_cast<int>(u * 32768.0f)) / 32768.0, 0.05 + 3.0 * v); break;
    }
  }
}
#endif

}  // namespace

#if LDBL_MANT_DIG == 64 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
TEST(X87Power, EqualsTheLibraryEvaluationBitForBit) {
  forSynthesizerArguments(400000, [](double x, double y) {
    ASSERT_TRUE(sameBits(maths::x87Power(x, y), libraryPower(x, y))) << "x=" << x << " y=" << y;
  });
  struct Case {
    double x, y;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case c : {Case{0.0, 3.0}, {0.0, -2.0}, {1.0, 1e300}, {1.29, 1.0}, {0.71, 1.0}, {2.0, 1024.0},
                       {2.0, -1074.0}, {2.0, -1080.0}, {1e-300, 40.0}, {inf, 2.0}, {inf, -2.0}, {0.5, inf}}) {
    EXPECT_TRUE(sameBits(maths::x87Power(c.x, c.y), libraryPower(c.x, c.y))) << "x=" << c.x << " y=" << c.y;
  }
}
#endif

#if LDBL_MANT_DIG == 64
TEST(ExtendedPower, AgreesWithTheEightyBitEvaluation) {
  int differing = 0;
  int total = 0;
  forSynthesizerArguments(400000, [&](double x, double y) {
    const double expected = libraryPower(x, y);
    const double got = maths::extendedPower(x, y);
    ++total;
    if (sameBits(got, expected)) return;
    ++differing;
    // Only a last-bit difference, where the library's own steps misround.
    ASSERT_EQ(std::fabs(got - expected), std::fabs(std::nextafter(expected, got) - expected))
        << "x=" << x << " y=" << y;
  });
  EXPECT_LT(differing, total / 1000) << differing << " of " << total << " differ in the last bit";
}
#endif

TEST(ExtendedPower, EdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, expected;
  };
  for (const Case c : {Case{0.0, 5.0, 0.0}, {0.0, -5.0, 0.0}, {1.0, 123.0, 1.0}, {2.0, 10.0, 1024.0},
                       {4.0, 0.5, 2.0}, {2.0, 1100.0, inf}, {2.0, -1300.0, 0.0},
                       {1e-30, 20.0, 0.0}, {0x1p-1070, 0.5, 0x1p-535}, {inf, 1.0, inf}, {inf, -1.0, 0.0}}) {
    EXPECT_EQ(maths::extendedPower(c.x, c.y), c.expected) << "x=" << c.x << " y=" << c.y;
  }
  EXPECT_TRUE(std::isnan(maths::extendedPower(-2.0, 2.0)));
  EXPECT_TRUE(std::isnan(maths::extendedPower(2.0, std::numeric_limits<double>::quiet_NaN())));
}
