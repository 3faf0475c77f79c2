// In-place radix-2 complex FFT in double precision on separate real and imaginary
// arrays: bit-reversal permutation first, then log2(size) butterfly stages, with the
// positive exponent (X[n] = sum of Z[k] e^(+2 pi i k n / size)) and no scaling.
#pragma once
#include <cstdint>

class Fft {
 public:
  // size: a power of two, at least 2. The twiddle factors are computed here, once.
  explicit Fft(int32_t size);
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  int32_t size() const { return size_; }
  void transform(double* re, double* im) const;

 private:
  int32_t size_;
  // cos and sin of ((2 pi) j) / size for j < size / 2. The span-m stage needs the angles
  // ((2 pi) j') / m, which equal entry j' * (size / m) bit for bit: multiplying by a
  // power of two commutes with rounding.
  double* cosine_;
  double* sine_;
};
