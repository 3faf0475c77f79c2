// In-place radix-2 complex FFT in double precision on separate real and imaginary
// arrays: bit-reversal permutation first, then log2(size) butterfly stages, with the
// positive exponent (X[n] = sum of Z[k] e^(+2 pi i k n / size)) and no scaling.
#pragma once
#include <cstddef>
#include <cstdint>

class Fft {
 public:
  // size: a power of two, at least 2. The twiddle factors are computed here, once.
  explicit Fft(int32_t size);
  // The same with the tables in `storage`, storageBytes(size) bytes aligned for
  // doubles, which stays the caller's.
  Fft(int32_t size, void* storage);
  static std::size_t storageBytes(int32_t size);
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  int32_t size() const { return size_; }
  void transform(double* re, double* im) const;
  // The same on input already placed in bit-reversed order: entry k at reversed(k).
  void transformBitReversed(double* re, double* im) const;
  // The same, writing only the real parts of the result, rounded to float, to `out`
  // (size entries); re and im are left in an intermediate state.
  void transformBitReversedReal(double* re, double* im, float* out) const;
  // The same on Z[n] = magnitude[n] x (cosine[n] + i sine[n]) with float products,
  // given in bit-reversed order; re and im (size entries each) are working space,
  // filled block by block as the transform reaches them.
  void transformRotatedReal(const float* magnitude, const float* cosine, const float* sine, double* re, double* im,
                            float* out) const;
  int32_t reversed(int32_t k) const { return reversal_[k]; }

 private:
  void run(double* re, double* im, float* out, const void* rotated) const;

  int32_t size_;
  // cos and sin of ((2 pi) j) / m for span m at entries m/2 + j, j < m/2.
  double* cosine_;
  double* sine_;
  int32_t* reversal_;
  void* ownStorage_ = nullptr;
};
