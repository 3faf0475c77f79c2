// Vector lanes: what the build and the processor offer, a cap that tests lower to run
// the narrower paths, and float lane types. Every wide path does on each lane exactly
// the operations of the one-at-a-time code, so the width changes the speed, never the
// result.
#pragma once
#include <cstdint>
#include <cstring>

#include "base/maths.h"

// Four float lanes (SSE2) in every build for x86-64, and for 32-bit x86 where enabled.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define LANES_SSE2 1
#include <emmintrin.h>
#else
#define LANES_SSE2 0
#endif

// Eight and sixteen lanes, compiled beside the narrower code and chosen at run time.
// Not on Windows, whose GCC ABI cannot keep 32-byte values aligned on the stack.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define LANES_WIDE 1
#else
#define LANES_WIDE 0
#endif

// The oscillator segment loops' checked eight-sample runs (synth/waveform_renderers.cpp):
// wherever four lanes are, except in the builds made for size (SONG_SMALL_PLAYER, set for
// the Windows player by src/platform/win32/CMakeLists.txt), which render one sample at a
// time: the same bits, about 70 KB less code.
#if LANES_SSE2 && !defined(SONG_SMALL_PLAYER)
#define LANES_SEGMENT_RUNS 1
#else
#define LANES_SEGMENT_RUNS 0
#endif

namespace lanes {

// Widths: 0 the four-lane (or plain) code, 1 AVX2 and FMA, 2 AVX-512 (F and VL) too.
inline constexpr int kPlain = 0;
inline constexpr int kWide = 1;
inline constexpr int kWidest = 2;

// The widest the processor has (0 where the build has no wide paths).
int processorWidth();

namespace detail {
extern int widthCap;
}

// The width the paths may use: the processor's, lowered by limitWidth.
inline int width() {
  static const int available = processorWidth();  // checked once, safe in any start-up order
  return available < detail::widthCap ? available : detail::widthCap;
}

// Caps the width (kPlain, kWide, kWidest) and returns the old cap. For tests that
// compare each path with the narrower one; not for use while audio renders.
int limitWidth(int level);

// limitWidth for as long as it lives.
class WidthLimit {
 public:
  explicit WidthLimit(int level) : old_(limitWidth(level)) {}
  ~WidthLimit() { limitWidth(old_); }
  WidthLimit(const WidthLimit&) = delete;
  WidthLimit& operator=(const WidthLimit&) = delete;

 private:
  int old_;
};

// Four float lanes: each lane does what the one-at-a-time float code does, so the lanes
// can be four different filters or four consecutive frames. Plain arrays where SSE2
// is not available.
struct Float4 {
  static constexpr int32_t kWidth = 4;
#if LANES_SSE2
  __m128 v;
  static Float4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static Float4 broadcast(float x) { return {_mm_set1_ps(x)}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }
  friend Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  friend Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  // maths::flush on every lane: +0 where the exponent bits are all zero.
  Float4 flushed() const {
    const __m128i bits = _mm_castps_si128(v);
    const __m128i exponent = _mm_and_si128(bits, _mm_set1_epi32(0x7F800000));
    const __m128i zero = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    return {_mm_andnot_ps(_mm_castsi128_ps(zero), v)};
  }
  // Rows become columns: lane j of row i swaps with lane i of row j.
  static void transpose(Float4* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
#else
  float v[4];
  static Float4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static Float4 broadcast(float x) { return {{x, x, x, x}}; }
  void store(float* p) const {
    for (int i = 0; i < 4; ++i) p[i] = v[i];
  }
  friend Float4 operator*(Float4 a, Float4 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
  friend Float4 operator+(Float4 a, Float4 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
  friend Float4 operator-(Float4 a, Float4 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
  Float4 flushed() const { return {{maths::flush(v[0]), maths::flush(v[1]), maths::flush(v[2]), maths::flush(v[3])}}; }
  static void transpose(Float4* r) {
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) {
        const float t = r[i].v[j];
        r[i].v[j] = r[j].v[i];
        r[j].v[i] = t;
      }
    }
  }
#endif
};

// Always inlined: the wide helpers into the AVX2 and AVX-512 functions that use them
// (compiled on their own, for the baseline processor, they would pass 32-byte vectors
// through memory), and small loop helpers into their callers.
#if defined(__GNUC__)
#define LANES_INLINE __attribute__((always_inline))
#else
#define LANES_INLINE
#endif

#if LANES_WIDE

// Eight float lanes, written with the compiler's vector types so that the same code
// compiles for the wider target: use inside functions compiled for AVX2 only.
struct Float8 {
  static constexpr int32_t kWidth = 8;
  using Floats = float __attribute__((vector_size(32)));
  using Ints = int32_t __attribute__((vector_size(32)));
  Floats v;
  LANES_INLINE static Float8 load(const float* p) {
    Float8 r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  LANES_INLINE static Float8 broadcast(float x) { return {Floats{x, x, x, x, x, x, x, x}}; }
  LANES_INLINE void store(float* p) const { std::memcpy(p, &v, sizeof v); }
  LANES_INLINE friend Float8 operator*(Float8 a, Float8 b) { return {a.v * b.v}; }
  LANES_INLINE friend Float8 operator+(Float8 a, Float8 b) { return {a.v + b.v}; }
  LANES_INLINE friend Float8 operator-(Float8 a, Float8 b) { return {a.v - b.v}; }
  LANES_INLINE Float8 flushed() const {
    const Ints bits = reinterpret_cast<Ints>(v);
    const Ints zero = (bits & 0x7F800000) == 0;  // all ones where the exponent is zero
    return {reinterpret_cast<Floats>(bits & ~zero)};
  }
  // Rows become columns: the usual 8 x 8 transpose in three rounds of shuffles
  // (__builtin_shufflevector, which GCC 12 and clang both have).
  LANES_INLINE static void transpose(Float8* r) {
    Floats t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = __builtin_shufflevector(r[2 * i].v, r[2 * i + 1].v, 0, 8, 1, 9, 4, 12, 5, 13);
      t[2 * i + 1] = __builtin_shufflevector(r[2 * i].v, r[2 * i + 1].v, 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 2; ++i) {
      u[4 * i] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * i + 1] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[4 * i + 2] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * i + 3] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
      r[i].v = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[i + 4].v = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
};

// Sixteen float lanes, as Float8: use inside functions compiled for AVX-512F only (the
// reverb's combs, all sixteen in one vector).
struct Float16 {
  static constexpr int32_t kWidth = 16;
  using Floats = float __attribute__((vector_size(64)));
  Floats v;
  LANES_INLINE static Float16 load(const float* p) {
    Float16 r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  LANES_INLINE static Float16 broadcast(float x) { return {Floats{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}}; }
  LANES_INLINE void store(float* p) const { std::memcpy(p, &v, sizeof v); }
  LANES_INLINE friend Float16 operator*(Float16 a, Float16 b) { return {a.v * b.v}; }
  LANES_INLINE friend Float16 operator+(Float16 a, Float16 b) { return {a.v + b.v}; }
  LANES_INLINE friend Float16 operator-(Float16 a, Float16 b) { return {a.v - b.v}; }
  // Rows become columns in four rounds of sixteen shuffles: the first two turn each
  // four rows' 4 x 4 blocks within the 128-bit quarters, the last two move the quarters.
  LANES_INLINE static void transpose(Float16* r) {
    Floats t[16], u[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = __builtin_shufflevector(r[2 * i].v, r[2 * i + 1].v, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28,
                                         13, 29);
      t[2 * i + 1] = __builtin_shufflevector(r[2 * i].v, r[2 * i + 1].v, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14,
                                             30, 15, 31);
    }
    // u[4 k + m], quarter q: column 4 q + m of rows 4 k .. 4 k + 3.
    for (int k = 0; k < 4; ++k) {
      for (int h = 0; h < 2; ++h) {
        u[4 * k + 2 * h] = __builtin_shufflevector(t[4 * k + h], t[4 * k + h + 2], 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24,
                                                   25, 12, 13, 28, 29);
        u[4 * k + 2 * h + 1] = __builtin_shufflevector(t[4 * k + h], t[4 * k + h + 2], 2, 3, 18, 19, 6, 7, 22, 23, 10,
                                                       11, 26, 27, 14, 15, 30, 31);
      }
    }
    for (int m = 0; m < 4; ++m) {
      // Quarters 0 and 2 (even) or 1 and 3 (odd) of rows 0..7 and of rows 8..15.
      const Floats evenLow = __builtin_shufflevector(u[m], u[4 + m], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25,
                                                     26, 27);
      const Floats oddLow = __builtin_shufflevector(u[m], u[4 + m], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29,
                                                    30, 31);
      const Floats evenHigh = __builtin_shufflevector(u[8 + m], u[12 + m], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19,
                                                      24, 25, 26, 27);
      const Floats oddHigh = __builtin_shufflevector(u[8 + m], u[12 + m], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23,
                                                     28, 29, 30, 31);
      r[m].v = __builtin_shufflevector(evenLow, evenHigh, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
      r[8 + m].v = __builtin_shufflevector(evenLow, evenHigh, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30,
                                           31);
      r[4 + m].v = __builtin_shufflevector(oddLow, oddHigh, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
      r[12 + m].v = __builtin_shufflevector(oddLow, oddHigh, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30,
                                            31);
    }
  }
};
#endif

}  // namespace lanes
