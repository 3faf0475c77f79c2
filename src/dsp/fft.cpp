#include "dsp/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "synth/memory.h"

namespace {

// Stages whose spans fit in a block run block by block, so each block passes
// through all of them while it stays in the first-level cache (1024 points, 16 KB)
// or the second-level cache (16384 points, 256 KB). Every butterfly still sees
// exactly the values it would see stage by stage.
constexpr int32_t kCacheBlocks[] = {1024, 16384};

// The butterfly loop is worth vectorising (two doubles per operation give the same
// results as one); GCC's default cost model at -O2 leaves it scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define FFT_VECTORISE
#endif

// One stage of span m over [begin, end): the butterflies of the definition, with
// the stage's twiddles laid out contiguously.
FFT_VECTORISE void butterflies(double* __restrict re, double* __restrict im, const double* __restrict wr,
                               const double* __restrict wi, int32_t half, int32_t begin, int32_t end) {
  for (int32_t block = begin; block < end; block += 2 * half) {
    double* __restrict pr = re + block;
    double* __restrict pi = im + block;
    double* __restrict qr = pr + half;
    double* __restrict qi = pi + half;
    for (int32_t j = 0; j < half; ++j) {
      const double tr = wr[j] * qr[j] - wi[j] * qi[j];
      const double ti = wr[j] * qi[j] + wi[j] * qr[j];
      const double ur = pr[j];
      const double ui = pi[j];
      pr[j] = ur + tr;
      pi[j] = ui + ti;
      qr[j] = ur - tr;
      qi[j] = ui - ti;
    }
  }
}

}  // namespace

Fft::Fft(int32_t size) : size_(size) {
  cosine_ = static_cast<double*>(allocate(static_cast<std::size_t>(size) * sizeof(double)));
  sine_ = static_cast<double*>(allocate(static_cast<std::size_t>(size) * sizeof(double)));
  reversal_ = static_cast<int32_t*>(allocate(static_cast<std::size_t>(size) * sizeof(int32_t)));
  for (int32_t i = 0, j = 0; i < size; ++i) {
    reversal_[i] = j;
    int32_t bit = size >> 1;
    for (; bit > 0 && (j & bit) != 0; bit >>= 1) j ^= bit;
    j |= bit;
  }
  const double twoPi = 2.0 * std::numbers::pi;
  const int32_t half = size / 2;
  for (int32_t j = 0; j < half; ++j) {
    const double angle = (twoPi * j) / size;
    cosine_[half + j] = std::cos(angle);
    sine_[half + j] = std::sin(angle);
  }
  // Span m uses entries m/2 .. m-1: angle ((2 pi) j) / m is the full-size angle of
  // j * (size / m) bit for bit, as multiplying by a power of two commutes with rounding.
  for (int32_t m = size / 2; m >= 2; m /= 2) {
    const int32_t stride = size / m;
    for (int32_t j = 0; j < m / 2; ++j) {
      cosine_[m / 2 + j] = cosine_[half + j * stride];
      sine_[m / 2 + j] = sine_[half + j * stride];
    }
  }
}

Fft::~Fft() {
  release(cosine_);
  release(sine_);
  release(reversal_);
}

void Fft::transform(double* re, double* im) const {
  for (int32_t i = 0; i < size_; ++i) {
    const int32_t j = reversal_[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  transformBitReversed(re, im);
}

void Fft::transformBitReversed(double* re, double* im) const {
  const int32_t n = size_;
  int32_t m = 2;
  for (int32_t block : kCacheBlocks) {
    if (block > n) block = n;
    const int32_t firstSpan = m;
    for (int32_t begin = 0; begin < n; begin += block)
      for (m = firstSpan; m <= block; m <<= 1)
        butterflies(re, im, cosine_ + m / 2, sine_ + m / 2, m / 2, begin, begin + block);
  }
  for (; m <= n; m <<= 1) butterflies(re, im, cosine_ + m / 2, sine_ + m / 2, m / 2, 0, n);
}
