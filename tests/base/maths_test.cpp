#include "base/maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The fast remainder gives fmod's bits, signed zeros included, wherever it takes over
// and where it hands over to fmod.
TEST(Maths, RemainderOfTurnsIsFmod) {
  const double twoPi = maths::kTwoPi;
  const double turns[] = {twoPi, 1.0, 0.1f, 3.0e-7f, 0.1 /* not of float precision */};
  const double multiples[] = {2.0, 3.0, 1000.0, 10430.0, 536870911.0, 536870912.0, 1e12};
  for (double turn : turns) {
    for (double m : multiples) {
      // Exact multiples, one float step either side, and in between.
      const auto whole = static_cast<float>(m * turn);
      const double cases[] = {m * turn, whole, std::nextafter(whole, 0.0f), std::nextafter(whole, 1e30f),
                              (m + 0.5) * turn, (m + 0.999999) * turn};
      for (double c : cases) {
        for (double s : {c, -c}) {
          SCOPED_TRACE(testing::Message() << "s " << s << " turn " << turn);
          EXPECT_EQ(bits(maths::remainderOfTurns(s, turn)), bits(std::fmod(s, turn)));
          EXPECT_EQ(bits(maths::reduceTurn(s, turn)), bits(std::fmod(s, turn)));
        }
      }
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(maths::remainderOfTurns(inf, twoPi)));
  EXPECT_TRUE(std::isnan(maths::remainderOfTurns(std::nan(""), twoPi)));
}

// Repeated arguments give the remembered result; any change, even a signed zero or a
// last bit, is computed afresh.
TEST(Maths, PowerCacheGivesPowerBits) {
  maths::PowerCache cache;
  const double arguments[][2] = {{0.0, 0.0}, {0.5, 1.3}, {0.5, 1.3}, {std::nextafter(0.5, 1.0), 1.3},
                                 {-0.0, 2.0}, {10.0, -1.5}, {10.0, -0.0}, {10.0, 0.0}, {0.5, 1.3}};
  for (const auto& a : arguments) EXPECT_EQ(bits(cache(a[0], a[1])), bits(maths::power(a[0], a[1]))) << a[0] << " " << a[1];
}

// Ties go to the even neighbour; out of range and NaN give INT32_MIN.
TEST(Maths, RoundEvenIsNearbyintInRange) {
  const double cases[] = {0.0,          -0.0,          0.5,           1.5,           2.5,         -0.5,
                          -1.5,         -2.5,          0.49999999999999994, 1e-300, 7.0000001, -7.5,
                          2147483646.5, 2147483647.4,  2147483647.5,  -2147483648.4, -2147483648.5,
                          -2147483649.0, 2251799813685247.5, 4503599627370497.0, 1e300, -1e300};
  for (double x : cases) {
    const double r = std::nearbyint(x);
    const int32_t expected = r >= -2147483648.0 && r <= 2147483647.0 ? static_cast<int32_t>(r) : INT32_MIN;
    EXPECT_EQ(maths::roundEven(x), expected) << x;
  }
  EXPECT_EQ(maths::roundEven(std::nan("")), INT32_MIN);
  EXPECT_EQ(maths::roundEven(-std::numeric_limits<double>::infinity()), INT32_MIN);
}

// The float of power's result for envelope-like levels and curve exponents, near 1 and
// near the ends of the float range, where there is nothing to round (x = 0, 1), and
// doubles halfway between two floats and just past that point.
TEST(Maths, FloatPowerIsPowerRoundedToFloat) {
  const double exponents[] = {0.1,  0.2818, 0.5, 0.9999999, 1.0,  1.0000001, 1.9,
                              3.3,  7.123,  11.0, -1.5,     300.0, -300.0};
  uint32_t seed = 7;
  for (double y : exponents) {
    for (int i = 0; i < 2000; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float fraction = static_cast<float>(seed >> 8) / 16777216.0f;
      const float x = i < 1000 ? fraction : 1.0f + fraction * 1e-5f;
      ASSERT_EQ(maths::floatPower(x, y), static_cast<float>(maths::power(x, y))) << x << " ^ " << y;
    }
    for (double x : {0.0, 1.0, 1e-30, 1e30, 0.5, 2.0, 1.0 + 0x1p-24, 1.0 + 0x1p-24 + 0x1p-52}) {
      const float expected = static_cast<float>(maths::power(x, y)), actual = maths::floatPower(x, y);
      ASSERT_EQ(std::memcmp(&expected, &actual, sizeof actual), 0) << x << " ^ " << y;
    }
  }
}

// The library's sine and cosine rounded to float, bit for bit: every 251st float from
// the smallest subnormal to past the fast range (all of 2^-12..1024 was compared once,
// exhaustively), the floats next to the quarter turns where the remainder is smallest,
// every phase the random-phase table can hold (r / 32768 of the float 2 pi), and the
// values outside the fast range (signed zeros, negatives, infinities, NaN).
TEST(Maths, FloatSineAndCosineAreTheLibrarysRoundedToFloat) {
  struct Case {
    const char* name;
    float (*fast)(float);
    double (*library)(double);
  };
  const Case cases[] = {{"sin", maths::floatSine, [](double x) { return std::sin(x); }},
                        {"cos", maths::floatCosine, [](double x) { return std::cos(x); }},
                        {"sin of the pair",
                         [](float x) {
                           float c, s;
                           maths::floatCosineSine(x, c, s);
                           return s;
                         },
                         [](double x) { return std::sin(x); }},
                        {"cos of the pair",
                         [](float x) {
                           float c, s;
                           maths::floatCosineSine(x, c, s);
                           return c;
                         },
                         [](double x) { return std::cos(x); }}};
  for (const Case& c : cases) {
    auto check = [&c](float x) {
      const float expected = static_cast<float>(c.library(static_cast<double>(x)));
      const float actual = c.fast(x);
      return std::memcmp(&expected, &actual, sizeof actual) == 0 || (std::isnan(expected) && std::isnan(actual));
    };
    uint32_t last;
    const float end = 1100.0f;
    std::memcpy(&last, &end, sizeof last);
    for (uint32_t b = 1; b <= last; b += 251) {
      float x;
      std::memcpy(&x, &b, sizeof x);
      ASSERT_TRUE(check(x)) << c.name << " " << std::hexfloat << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float centre : {1.5707964f, 3.1415927f, 4.712389f, 6.2831855f, 7.8539815f, 0x1p-12f, 8.0f, 1024.0f,
                          355.0f, 710.0f}) {  // 355 and 710: next to 113 pi and 226 pi
      float x = centre;
      for (int i = 0; i < 8; ++i) x = std::nextafter(x, 0.0f);
      for (int i = 0; i < 17; ++i, x = std::nextafter(x, inf)) ASSERT_TRUE(check(x)) << c.name << " " << std::hexfloat << x;
    }
    for (int r = 0; r < 32768; ++r) {
      const float phase = static_cast<float>(r * (1.0 / 32768.0) * static_cast<double>(maths::kTwoPi));
      ASSERT_TRUE(check(phase)) << c.name << " " << std::hexfloat << phase;
    }
    for (float x : {0.0f, -0.0f, -1e-30f, -1.0f, -3.1415927f, 100.0f, 1e30f, inf, -inf,
                    std::numeric_limits<float>::quiet_NaN()})
      EXPECT_TRUE(check(x)) << c.name << " " << x;
  }
}

}  // namespace
