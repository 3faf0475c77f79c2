#include "dsp/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "base/lanes.h"
#include "base/memory.h"

namespace {

// Stages whose spans fit in a block run block by block, so each block passes
// through all of them while it stays in the first-level cache (1024 points, 16 KB)
// or the second-level cache (16384 points, 256 KB). Every butterfly still sees
// exactly the values it would see stage by stage.
constexpr int32_t kCacheBlocks[] = {1024, 16384};

// Loops whose iterations touch disjoint entries of the same arrays.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_INDEPENDENT _Pragma("GCC ivdep")
#else
#define FFT_INDEPENDENT
#endif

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
FFT_INDEPENDENT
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
FFT_INDEPENDENT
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

// The last span (m = 2 half = size) with only the real parts of its results, rounded
// to float into `out`.
[[gnu::always_inline]] inline void lastStageReal(const double* __restrict re, const double* __restrict im,
                                                 const double* __restrict wr, const double* __restrict wi,
                                                 int32_t half, float* __restrict out) {
  for (int32_t j = 0; j < half; ++j) {
    const double tr = wr[j] * re[j + half] - wi[j] * im[j + half];
    out[j] = static_cast<float>(re[j] + tr);
    out[j + half] = static_cast<float>(re[j] - tr);
  }
}

// The last two spans (half and 2 half = size) likewise.
[[gnu::always_inline]] inline void lastTwoStagesReal(const double* re, const double* im, const double* __restrict wr,
                                                     const double* __restrict wi, int32_t half,
                                                     float* __restrict out) {
  const double* __restrict w1r = wr + half;  // span m
  const double* __restrict w1i = wi + half;
  const double* __restrict w2r = wr + 2 * half;  // span 2m
  const double* __restrict w2i = wi + 2 * half;
FFT_INDEPENDENT
  for (int32_t j = 0; j < half; ++j) {
    double r0 = re[j], r1 = re[j + half], r2 = re[j + 2 * half], r3 = re[j + 3 * half];
    double i0 = im[j], i1 = im[j + half], i2 = im[j + 2 * half], i3 = im[j + 3 * half];
    butterfly(w1r[j], w1i[j], r0, i0, r1, i1);
    butterfly(w1r[j], w1i[j], r2, i2, r3, i3);
    const double t0 = w2r[j] * r2 - w2i[j] * i2;
    const double t1 = w2r[j + half] * r3 - w2i[j + half] * i3;
    out[j] = static_cast<float>(r0 + t0);
    out[j + 2 * half] = static_cast<float>(r0 - t0);
    out[j + half] = static_cast<float>(r1 + t1);
    out[j + 3 * half] = static_cast<float>(r1 - t1);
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

// Input given as float magnitudes and rotations (in bit-reversed order), turned into
// re and im block by block just before the first spans run on the block.
struct Rotated {
  const float* magnitude;
  const float* cosine;
  const float* sine;
};

[[gnu::always_inline]] inline void fillBlock(const Rotated& in, double* __restrict re, double* __restrict im,
                                             int32_t begin, int32_t end) {
  const float* __restrict magnitude = in.magnitude;
  const float* __restrict cosine = in.cosine;
  const float* __restrict sine = in.sine;
  for (int32_t n = begin; n < end; ++n) {
    re[n] = magnitude[n] * cosine[n];  // float products, widened
    im[n] = magnitude[n] * sine[n];
  }
}

// The first span that runs on the whole array rather than block by block.
inline int32_t firstWholeSpan(int32_t n) {
  int32_t m = 2;
  for (int32_t block : kCacheBlocks) {
    if (block > n) block = n;
    if (m <= block) m = 2 * block;
  }
  return m;
}

// All stages, cache block by cache block; with `out`, the last span or two write
// only the real parts of the result, as floats, to `out`. Compiled more than once
// where the processor may have wider vectors: the same operations on each element,
// so the same results.
[[gnu::always_inline]] inline void allStages(double* re, double* im, const double* wr, const double* wi, int32_t n,
                                             float* out, const Rotated* in) {
  int32_t top = n;  // spans up to `top` run here as usual
  bool lastTwo = false;
  if (out != nullptr) {
    lastTwo = n / 2 >= firstWholeSpan(n);
    top = lastTwo ? n / 4 : n / 2;
  }
  int32_t m = 2;
  for (int32_t block : kCacheBlocks) {
    if (block > n) block = n;
    if (m > block) continue;
    const int32_t upTo = block < top ? block : top;
    for (int32_t begin = 0; begin < n; begin += block) {
      if (in != nullptr && m == 2) fillBlock(*in, re, im, begin, begin + block);
      if (m <= upTo) stages(re, im, wr, wi, m, upTo, begin, begin + block);
    }
    m = 2 * block;
  }
  if (m <= top) stages(re, im, wr, wi, m, top, 0, n);
  if (out == nullptr) return;
  if (lastTwo)
    lastTwoStagesReal(re, im, wr, wi, n / 4, out);
  else
    lastStageReal(re, im, wr + n / 2, wi + n / 2, n / 2, out);
}

// GCC's default cost model at -O2 leaves the butterfly loops scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define FFT_VECTORISE
#endif

FFT_VECTORISE void allStagesPlain(double* re, double* im, const double* wr, const double* wi, int32_t n,
                                  float* out, const Rotated* in) {
  allStages(re, im, wr, wi, n, out, in);
}

// Four or eight doubles per vector where the processor has them (checked at run
// time).
#if LANES_WIDE
FFT_VECTORISE __attribute__((target("avx2"))) void allStagesWide(double* re, double* im, const double* wr,
                                                                  const double* wi, int32_t n, float* out,
                                                                  const Rotated* in) {
  allStages(re, im, wr, wi, n, out, in);
}
FFT_VECTORISE __attribute__((target("avx512f,avx512vl"))) void allStagesWidest(double* re, double* im,
                                                                                const double* wr, const double* wi,
                                                                                int32_t n, float* out,
                                                                                const Rotated* in) {
  allStages(re, im, wr, wi, n, out, in);
}
#endif

}  // namespace

std::size_t Fft::storageBytes(int32_t size) {
  return static_cast<std::size_t>(size) * (2 * sizeof(double) + sizeof(int32_t));
}

Fft::Fft(int32_t size) : Fft(size, allocate(storageBytes(size))) { ownStorage_ = cosine_; }

// The cosines, the sines, then the reversal order.
Fft::Fft(int32_t size, void* storage)
    : size_(size),
      cosine_(static_cast<double*>(storage)),
      sine_(cosine_ + size),
      reversal_(reinterpret_cast<int32_t*>(sine_ + size)) {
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

Fft::~Fft() { release(ownStorage_); }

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

void Fft::transformBitReversed(double* re, double* im) const { run(re, im, nullptr, nullptr); }

void Fft::transformBitReversedReal(double* re, double* im, float* out) const { run(re, im, out, nullptr); }

void Fft::transformRotatedReal(const float* magnitude, const float* cosine, const float* sine, double* re, double* im,
                               float* out) const {
  const Rotated in{magnitude, cosine, sine};
  run(re, im, out, &in);
}

void Fft::run(double* re, double* im, float* out, const void* rotated) const {
  const Rotated* in = static_cast<const Rotated*>(rotated);
#if LANES_WIDE
  const int width = lanes::width();
  if (width >= lanes::kWidest) {
    allStagesWidest(re, im, cosine_, sine_, size_, out, in);
    return;
  }
  if (width >= lanes::kWide) {
    allStagesWide(re, im, cosine_, sine_, size_, out, in);
    return;
  }
#endif
  allStagesPlain(re, im, cosine_, sine_, size_, out, in);
}
