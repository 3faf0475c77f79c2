#include "dsp/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "synth/memory.h"

Fft::Fft(int32_t size) : size_(size) {
  const int32_t half = size / 2;
  cosine_ = static_cast<double*>(allocate(static_cast<std::size_t>(half) * sizeof(double)));
  sine_ = static_cast<double*>(allocate(static_cast<std::size_t>(half) * sizeof(double)));
  const double twoPi = 2.0 * std::numbers::pi;
  for (int32_t j = 0; j < half; ++j) {
    const double angle = (twoPi * j) / size;
    cosine_[j] = std::cos(angle);
    sine_[j] = std::sin(angle);
  }
}

Fft::~Fft() {
  release(cosine_);
  release(sine_);
}

void Fft::transform(double* re, double* im) const {
  const int32_t n = size_;
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int32_t m = 2; m <= n; m <<= 1) {
    const int32_t half = m >> 1;
    const int32_t stride = n / m;
    for (int32_t block = 0; block < n; block += m) {
      for (int32_t j = 0; j < half; ++j) {
        const double wr = cosine_[j * stride];
        const double wi = sine_[j * stride];
        const int32_t p = block + j;
        const int32_t q = p + half;
        const double tr = wr * re[q] - wi * im[q];
        const double ti = wr * im[q] + wi * re[q];
        const double ur = re[p];
        const double ui = im[p];
        re[p] = ur + tr;
        im[p] = ui + ti;
        re[q] = ur - tr;
        im[q] = ui - ti;
      }
    }
  }
}
