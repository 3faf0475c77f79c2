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

// The butterfly of the definition: t = w q; p gets u + t and q gets u - t.
[[gnu::always_inline]] inline void butterfly(double wr, double wi, double& pr, double& pi, double& qr, double& qi) {
  const double tr = wr * qr - wi * qi;
  const double ti = wr * qi + wi * qr;
  const double ur = pr;
  const double ui = pi;
  pr = ur + tr;
  pi = ui + ti;
  qr = ur - tr;
  qi = ui - ti;
}

// Spans 2 and 4 over [begin, end), one group of four points at a time.
[[gnu::always_inline]] inline void firstTwoStages(double* __restrict re, double* __restrict im,
                                                  const double* __restrict wr, const double* __restrict wi,
                                                  int32_t begin, int32_t end) {
  const double w2r = wr[1], w2i = wi[1];                                 // span 2, j = 0
  const double w40r = wr[2], w40i = wi[2], w41r = wr[3], w41i = wi[3];  // span 4, j = 0, 1
  for (int32_t g = begin; g < end; g += 4) {
    double r0 = re[g], r1 = re[g + 1], r2 = re[g + 2], r3 = re[g + 3];
    double i0 = im[g], i1 = im[g + 1], i2 = im[g + 2], i3 = im[g + 3];
    butterfly(w2r, w2i, r0, i0, r1, i1);
    butterfly(w2r, w2i, r2, i2, r3, i3);
    butterfly(w40r, w40i, r0, i0, r2, i2);
    butterfly(w41r, w41i, r1, i1, r3, i3);
    re[g] = r0, re[g + 1] = r1, re[g + 2] = r2, re[g + 3] = r3;
    im[g] = i0, im[g + 1] = i1, im[g + 2] = i2, im[g + 3] = i3;
  }
}

// One stage of span m = 2 half over [begin, end).
[[gnu::always_inline]] inline void oneStage(double* re, double* im, const double* __restrict wr,
                                            const double* __restrict wi, int32_t half, int32_t begin, int32_t end) {
  for (int32_t block = begin; block < end; block += 2 * half) {
    double* __restrict pr = re + block;
    double* __restrict pi = im + block;
    double* __restrict qr = pr + half;
    double* __restrict qi = pi + half;
#pragma GCC ivdep
    for (int32_t j = 0; j < half; ++j) butterfly(wr[j], wi[j], pr[j], pi[j], qr[j], qi[j]);
  }
}

// Spans m = 2 half and 2m over [begin, end) in one pass: for each j < half, the four
// points j, j + half, j + m, j + 3 half of a 2m block take their span-m butterflies
// (twiddle j) and then their span-2m butterflies (twiddles j and j + half), each
// exactly as in the stage-by-stage order.
[[gnu::always_inline]] inline void twoStages(double* re, double* im, const double* __restrict wr,
                                             const double* __restrict wi, int32_t half, int32_t begin, int32_t end) {
  const double* __restrict w1r = wr + half;  // span m
  const double* __restrict w1i = wi + half;
  const double* __restrict w2r = wr + 2 * half;  // span 2m
  const double* __restrict w2i = wi + 2 * half;
  for (int32_t block = begin; block < end; block += 4 * half) {
    double* __restrict ar = re + block;
    double* __restrict ai = im + block;
    double* __restrict br = ar + half;
    double* __restrict bi = ai + half;
    double* __restrict cr = br + half;
    double* __restrict ci = bi + half;
    double* __restrict dr = cr + half;
    double* __restrict di = ci + half;
#pragma GCC ivdep
    for (int32_t j = 0; j < half; ++j) {
      double r0 = ar[j], r1 = br[j], r2 = cr[j], r3 = dr[j];
      double i0 = ai[j], i1 = bi[j], i2 = ci[j], i3 = di[j];
      butterfly(w1r[j], w1i[j], r0, i0, r1, i1);
      butterfly(w1r[j], w1i[j], r2, i2, r3, i3);
      butterfly(w2r[j], w2i[j], r0, i0, r2, i2);
      butterfly(w2r[j + half], w2i[j + half], r1, i1, r3, i3);
      ar[j] = r0, br[j] = r1, cr[j] = r2, dr[j] = r3;
      ai[j] = i0, bi[j] = i1, ci[j] = i2, di[j] = i3;
    }
  }
}

// Spans first .. last (powers of two) over [begin, end), two at a time where possible.
[[gnu::always_inline]] inline void stages(double* re, double* im, const double* wr, const double* wi, int32_t first,
                                          int32_t last, int32_t begin, int32_t end) {
  int32_t m = first;
  if (m == 2 && last >= 4) {
    firstTwoStages(re, im, wr, wi, begin, end);
    m = 8;
  }
  for (; 2 * m <= last; m *= 4) twoStages(re, im, wr, wi, m / 2, begin, end);
  if (m <= last) oneStage(re, im, wr + m / 2, wi + m / 2, m / 2, begin, end);
}

// All stages, cache block by cache block. Compiled twice where the processor may
// have wider vectors: the same operations on each element, so the same results.
[[gnu::always_inline]] inline void allStages(double* re, double* im, const double* wr, const double* wi, int32_t n) {
  int32_t m = 2;
  for (int32_t block : kCacheBlocks) {
    if (block > n) block = n;
    if (m > block) continue;
    for (int32_t begin = 0; begin < n; begin += block) stages(re, im, wr, wi, m, block, begin, begin + block);
    m = 2 * block;
  }
  if (m <= n) stages(re, im, wr, wi, m, n, 0, n);
}

// GCC's default cost model at -O2 leaves the butterfly loops scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define FFT_VECTORISE
#endif

FFT_VECTORISE void allStagesPlain(double* re, double* im, const double* wr, const double* wi, int32_t n) {
  allStages(re, im, wr, wi, n);
}

// Four doubles per vector where the processor has them (checked at run time). Not
// on Windows, whose GCC ABI cannot keep 32-byte values aligned on the stack.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define FFT_WIDE 1
FFT_VECTORISE __attribute__((target("avx2"))) void allStagesWide(double* re, double* im, const double* wr,
                                                                  const double* wi, int32_t n) {
  allStages(re, im, wr, wi, n);
}
const bool kWide = __builtin_cpu_supports("avx2");
#endif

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
#ifdef FFT_WIDE
  if (kWide) {
    allStagesWide(re, im, cosine_, sine_, size_);
    return;
  }
#endif
  allStagesPlain(re, im, cosine_, sine_, size_);
}
