#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/lanes.h"

namespace {

struct Signal {
  std::vector<double> re, im;
};

Signal randomSignal(int n, unsigned seed) {
  Signal s{std::vector<double>(n), std::vector<double>(n)};
  for (int k = 0; k < n; ++k) {
    seed = seed * 1664525u + 1013904223u;
    s.re[k] = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    seed = seed * 1664525u + 1013904223u;
    s.im[k] = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
  }
  return s;
}

// The transform written out: bit reversal, then every butterfly with its twiddle
// computed from its own span.
void butterflyDefinition(Signal& s) {
  const int n = static_cast<int>(s.re.size());
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int bit = 1, v = i; bit < n; bit <<= 1, v >>= 1) r = (r << 1) | (v & 1);
    if (i < r) {
      std::swap(s.re[i], s.re[r]);
      std::swap(s.im[i], s.im[r]);
    }
  }
  for (int m = 2; m <= n; m <<= 1) {
    for (int block = 0; block < n; block += m) {
      for (int j = 0; j < m / 2; ++j) {
        const double angle = ((2.0 * std::numbers::pi) * j) / m;
        const double wr = std::cos(angle), wi = std::sin(angle);
        const int p = block + j, q = p + m / 2;
        const double tr = wr * s.re[q] - wi * s.im[q];
        const double ti = wr * s.im[q] + wi * s.re[q];
        const double ur = s.re[p], ui = s.im[p];
        s.re[p] = ur + tr;
        s.im[p] = ui + ti;
        s.re[q] = ur - tr;
        s.im[q] = ui - ti;
      }
    }
  }
}

TEST(Fft, MatchesDirectSumWithPositiveExponentAndNoScaling) {
  for (int n : {2, 4, 8, 32, 256}) {
    Signal s = randomSignal(n, 7u + n);
    const Signal input = s;
    Fft(n).transform(s.re.data(), s.im.data());
    for (int out = 0; out < n; ++out) {
      std::complex<long double> sum = 0;
      for (int k = 0; k < n; ++k) {
        const long double angle = 2.0L * std::numbers::pi_v<long double> * ((static_cast<long>(k) * out) % n) / n;
        sum += std::complex<long double>(input.re[k], input.im[k]) *
               std::complex<long double>(std::cos(angle), std::sin(angle));
      }
      EXPECT_NEAR(s.re[out], static_cast<double>(sum.real()), 1e-12 * n) << "n=" << n << " out=" << out;
      EXPECT_NEAR(s.im[out], static_cast<double>(sum.imag()), 1e-12 * n) << "n=" << n << " out=" << out;
    }
  }
}

TEST(Fft, SingleBinBecomesRotatingPhasor) {
  constexpr int n = 1024;
  std::vector<double> re(n, 0.0), im(n, 0.0);
  re[3] = 1.0;
  Fft(n).transform(re.data(), im.data());
  for (int t = 0; t < n; ++t) {
    const double angle = 2.0 * std::numbers::pi * 3.0 * t / n;
    EXPECT_NEAR(re[t], std::cos(angle), 1e-12);
    EXPECT_NEAR(im[t], std::sin(angle), 1e-12);  // +sin: the positive exponent
  }
}

// Every size, odd and even numbers of stages, must reproduce the butterflies of the
// definition bit for bit: the shared twiddle table, the fused stage pairs and the
// cache blocks change only the order of independent butterflies. A sparse signal
// with signed zeros checks that no zero changes its sign. Each vector width the
// processor has runs: the four- and eight-double paths do each element's operations
// exactly as the plain one.
TEST(Fft, EqualsButterflyDefinitionBitForBit) {
  for (int n : {2, 4, 8, 16, 32, 2048, 4096, 32768, 65536}) {
    for (bool sparse : {false, true}) {
      Signal input = randomSignal(n, 99u + n);
      if (sparse) {
        for (int k = 0; k < n; ++k) {
          if (k % 5 != 0) input.re[k] = (k % 3 == 0) ? -0.0 : 0.0;
          if (k % 7 != 0) input.im[k] = (k % 2 == 0) ? -0.0 : 0.0;
        }
      }
      Signal reference = input;
      butterflyDefinition(reference);
      const Fft fft(n);
      for (int width : {lanes::kWidest, lanes::kWide, lanes::kPlain}) {
        const lanes::WidthLimit limit(width);
        const auto label = ::testing::Message() << "n=" << n << " sparse " << sparse << " width " << width;
        Signal fast = input;
        fft.transform(fast.re.data(), fast.im.data());
        EXPECT_EQ(std::memcmp(fast.re.data(), reference.re.data(), n * sizeof(double)), 0) << label;
        EXPECT_EQ(std::memcmp(fast.im.data(), reference.im.data(), n * sizeof(double)), 0) << label;
        // The real parts alone, as floats, from input already in bit-reversed order.
        Signal reversed = input;
        for (int k = 0; k < n; ++k) {
          reversed.re[fft.reversed(k)] = input.re[k];
          reversed.im[fft.reversed(k)] = input.im[k];
        }
        std::vector<float> out(n, -1.0f), expected(n);
        fft.transformBitReversedReal(reversed.re.data(), reversed.im.data(), out.data());
        for (int k = 0; k < n; ++k) expected[k] = static_cast<float>(reference.re[k]);
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(float)), 0) << "real parts, " << label;
        // From float magnitudes and rotations: the products in float, then as above.
        std::vector<float> magnitude(n), cosine(n), sine(n);
        for (int k = 0; k < n; ++k) {
          magnitude[k] = static_cast<float>(input.re[k]);
          cosine[k] = static_cast<float>(input.im[k]);
          sine[k] = static_cast<float>(input.re[(k * 7 + 3) % n]);
          reversed.re[k] = magnitude[k] * cosine[k];
          reversed.im[k] = magnitude[k] * sine[k];
        }
        fft.transformBitReversedReal(reversed.re.data(), reversed.im.data(), expected.data());
        std::vector<double> workRe(n), workIm(n);
        fft.transformRotatedReal(magnitude.data(), cosine.data(), sine.data(), workRe.data(), workIm.data(),
                                 out.data());
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), n * sizeof(float)), 0) << "rotated input, " << label;
      }
    }
  }
}

}  // namespace
