#include "dsp/voice_filter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/lanes.h"
#include "base/maths.h"

#if LANES_WIDE
#include <immintrin.h>  // declares the wide builtins below
#endif

namespace {

constexpr int kFrames = 256;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfLn2 = 0.6931471805599453 / 2.0;

// x scaled by the selected envelope, then by the selected LFO mapped to 0..1; in double.
double modulate(double x, const FilterModulation& sources, int32_t envelopeSelect, int32_t lfoSelect) {
  if (envelopeSelect >= 1 && envelopeSelect <= 4) x = x * sources.envelopeOutput[envelopeSelect - 1];
  if (lfoSelect >= 1 && lfoSelect <= 4) x = (x * (static_cast<double>(sources.lfoOutput[lfoSelect - 1]) + 1.0)) * 0.5;
  return x;
}

// The direct-form-I recursion of one channel: its coefficients and history. The
// history holds float values; it is kept widened to double (exactly) so that each
// value is converted once, not at every product that uses it.
struct Recursion {
  double b0, b1, b2, a1, a2;
  double x1, x2, y1, y2;

  Recursion(double b0, double b1, double b2, double a1, double a2, float x1, float x2, float y1, float y2)
      : b0(b0), b1(b1), b2(b2), a1(a1), a2(a2), x1(x1), x2(x2), y1(y1), y2(y2) {}

  float step(float x) {
    const double xd = x;
    const float y = maths::flush(static_cast<float>(b0 * xd + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2));
    x2 = x1;
    x1 = xd;  // the input as it came, unflushed
    y2 = y1;
    y1 = y;
    return y;
  }
  void save(float& x1Out, float& x2Out, float& y1Out, float& y2Out) const {
    x1Out = static_cast<float>(x1), x2Out = static_cast<float>(x2);
    y1Out = static_cast<float>(y1), y2Out = static_cast<float>(y2);
  }
};

#if LANES_WIDE
// a * b + c rounded once. Every product in a recursion step is of two floats widened to
// double, 24 by 24 significant bits, so it is exact (and no float is near the ends of
// the double range), and adding it fused rounds as the separate multiply and add do:
// only the latency changes. (Where two NaNs meet, which one passes on may differ: only a
// NaN's sign and payload.) The builtins need the FMA target only in the functions these
// end up in; clang instead fuses the generic product and sum where the target has FMA.
#if defined(__clang__)
template <class V>
LANES_INLINE inline V fusedAdd(V a, V b, V c) {
#pragma clang fp contract(fast)
  return a * b + c;
}
#else
LANES_INLINE inline __m128d fusedAdd(__m128d a, __m128d b, __m128d c) { return __builtin_ia32_vfmaddpd(a, b, c); }
#endif

// Always inlined here, so that the fused variants compile for the FMA target of the
// functions that take them in.
#define FILTER_INLINE LANES_INLINE
#else
#define FILTER_INLINE
#endif

#if LANES_SSE2
// The recursions of both channels as the two lanes of double vectors: every lane does
// the operations of Recursion::step, in the same order, on the same values (kFused: with
// the exact products fused into the additions, see fusedAdd).
template <bool kFused>
struct StereoRecursion {
  __m128d b0, b1, b2, a1, a2;
  __m128d x1, x2, y1, y2;  // lane 0 left, lane 1 right

  explicit StereoRecursion(const BiquadSection& s)
      : b0(_mm_set1_pd(s.b0)), b1(_mm_set1_pd(s.b1)), b2(_mm_set1_pd(s.b2)), a1(_mm_set1_pd(s.a1)),
        a2(_mm_set1_pd(s.a2)), x1(_mm_setr_pd(s.leftX1, s.rightX1)), x2(_mm_setr_pd(s.leftX2, s.rightX2)),
        y1(_mm_setr_pd(s.leftY1, s.rightY1)), y2(_mm_setr_pd(s.leftY2, s.rightY2)) {}

  // The output rounded to float and flushed, widened back to double. A double rounds to
  // a float with a zero exponent field exactly when its magnitude is below
  // 2^-126 - 2^-150 (that halfway point itself rounds to the even 2^-126), so the flush
  // is decided on the double while it is being rounded.
  FILTER_INLINE __m128d step(__m128d x) {
    __m128d sum;
#if LANES_WIDE
    if constexpr (kFused) {
      // x and y1 each enter through one fused step (x as the second term of the first
      // sum, which is the same sum); the other products are ready a frame ahead.
      const __m128d partial = _mm_add_pd(fusedAdd(b0, x, _mm_mul_pd(b1, x1)), _mm_mul_pd(b2, x2));
      sum = _mm_sub_pd(fusedAdd(-a1, y1, partial), _mm_mul_pd(a2, y2));
    } else
#endif
    {
      sum = _mm_sub_pd(
          _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b0, x), _mm_mul_pd(b1, x1)), _mm_mul_pd(b2, x2)),
                     _mm_mul_pd(a1, y1)),
          _mm_mul_pd(a2, y2));
    }
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), sum);
    const __m128d tiny = _mm_cmplt_pd(magnitude, _mm_set1_pd(0x1.fffffep-127));
    __m128d y = _mm_cvtps_pd(_mm_cvtpd_ps(sum));
    // Rare (silence, mostly); a branch keeps the test off the recursion's path.
    if (_mm_movemask_pd(tiny) != 0) y = _mm_andnot_pd(tiny, y);
    x2 = x1;
    x1 = x;  // the input as it came, unflushed
    y2 = y1;
    y1 = y;
    return y;
  }

  void save(BiquadSection& s) const {
    alignas(16) double v[8];
    _mm_store_pd(v, x1), _mm_store_pd(v + 2, x2), _mm_store_pd(v + 4, y1), _mm_store_pd(v + 6, y2);
    s.leftX1 = static_cast<float>(v[0]), s.rightX1 = static_cast<float>(v[1]);
    s.leftX2 = static_cast<float>(v[2]), s.rightX2 = static_cast<float>(v[3]);
    s.leftY1 = static_cast<float>(v[4]), s.rightY1 = static_cast<float>(v[5]);
    s.leftY2 = static_cast<float>(v[6]), s.rightY2 = static_cast<float>(v[7]);
  }
};

// Frames n and n + 1 of a stereo pair: [left n, right n] and [left n+1, right n+1] in double.
inline void loadFrames(const float* left, const float* right, int n, __m128d& first, __m128d& second) {
  const __m128 l = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(left + n));
  const __m128 r = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(right + n));
  const __m128 frames = _mm_unpacklo_ps(l, r);
  first = _mm_cvtps_pd(frames);
  second = _mm_cvtps_pd(_mm_movehl_ps(frames, frames));
}

// float(y + gain * d) per lane, as the one-channel code computes it.
inline __m128 mixFrame(__m128d y, __m128d gain, __m128d d) {
  return _mm_cvtpd_ps(_mm_add_pd(y, _mm_mul_pd(gain, d)));
}

inline void storeFrames(float* left, float* right, int n, __m128 first, __m128 second) {
  const __m128 both = _mm_unpacklo_ps(first, second);  // left n, left n+1, right n, right n+1
  _mm_storel_pi(reinterpret_cast<__m64*>(left + n), both);
  _mm_storeh_pi(reinterpret_cast<__m64*>(right + n), both);
}

bool overlaps(const float* a, const float* b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + kFrames * sizeof(float) && y < x + kFrames * sizeof(float);
}

// Filtering in place, or from a source that shares no sample with the destination: the
// only two routings, which the lanes handle. Anything else runs frame by frame.
bool inPlace(StereoBuffer destination, StereoBuffer source) {
  return source.left == destination.left && source.right == destination.right &&
         !overlaps(destination.left, destination.right);
}
bool apart(StereoBuffer destination, StereoBuffer source) {
  return !overlaps(source.left, destination.left) && !overlaps(source.left, destination.right) &&
         !overlaps(source.right, destination.left) && !overlaps(source.right, destination.right) &&
         !overlaps(destination.left, destination.right);
}

// One section: in place the destination read is the input itself.
template <bool kInPlace, bool kFused = false>
FILTER_INLINE inline void processLanes(BiquadSection& section, StereoBuffer destination, StereoBuffer source,
                                       double k) {
  StereoRecursion<kFused> r(section);
  const __m128d gain = _mm_set1_pd(k);
  for (int n = 0; n < kFrames; n += 2) {
    __m128d x0, x1;
    loadFrames(source.left, source.right, n, x0, x1);
    __m128d d0 = x0, d1 = x1;
    if constexpr (!kInPlace) loadFrames(destination.left, destination.right, n, d0, d1);
    const __m128 out0 = mixFrame(r.step(x0), gain, d0);
    const __m128 out1 = mixFrame(r.step(x1), gain, d1);
    storeFrames(destination.left, destination.right, n, out0, out1);
  }
  r.save(section);
}

// Two sections frame by frame: the second filters the first's output in place, or the
// same source when the source is apart, accumulating onto the first's result.
template <bool kInPlace, bool kFused = false>
FILTER_INLINE inline void processLanePair(BiquadSection& first, BiquadSection& second, StereoBuffer destination,
                                          StereoBuffer source, double k) {
  StereoRecursion<kFused> a(first);
  StereoRecursion<kFused> b(second);
  const __m128d gain = _mm_set1_pd(k);
  for (int n = 0; n < kFrames; n += 2) {
    __m128d x0, x1;
    loadFrames(source.left, source.right, n, x0, x1);
    __m128d d0 = x0, d1 = x1;
    if constexpr (!kInPlace) loadFrames(destination.left, destination.right, n, d0, d1);
    const __m128d a0 = _mm_cvtps_pd(mixFrame(a.step(x0), gain, d0));
    const __m128d a1 = _mm_cvtps_pd(mixFrame(a.step(x1), gain, d1));
    const __m128 out0 = mixFrame(b.step(kInPlace ? a0 : x0), gain, a0);
    const __m128 out1 = mixFrame(b.step(kInPlace ? a1 : x1), gain, a1);
    storeFrames(destination.left, destination.right, n, out0, out1);
  }
  a.save(first);
  b.save(second);
}

#if LANES_WIDE
// The two above with fused steps, for processors with FMA (the wide widths).
__attribute__((target("avx2,fma"))) void processLanesFused(BiquadSection& section, StereoBuffer destination,
                                                           StereoBuffer source, double k, bool inPlace) {
  if (inPlace) return processLanes<true, true>(section, destination, source, k);
  processLanes<false, true>(section, destination, source, k);
}
__attribute__((target("avx2,fma"))) void processLanePairFused(BiquadSection& first, BiquadSection& second,
                                                              StereoBuffer destination, StereoBuffer source, double k,
                                                              bool inPlace) {
  if (inPlace) return processLanePair<true, true>(first, second, destination, source, k);
  processLanePair<false, true>(first, second, destination, source, k);
}
#endif
#endif

#if LANES_WIDE
// The helpers below pass vectors by value but are always inlined into the AVX2 and
// AVX-512 functions that use them, so no call ever uses the baseline ABI GCC warns
// about (it warns at the end of the file, hence no pop).
#pragma GCC diagnostic ignored "-Wpsabi"

// Several voices' recursions side by side, lane 2v voice v's left channel and 2v + 1 its
// right, in N double lanes (the compiler's vector types, so that one code serves AVX2
// and AVX-512). Every lane does the operations of StereoRecursion<true>::step.
template <int N>
struct LaneVectors;
// The widening by instruction: GCC lowers the generic conversion to halves, through
// memory for four lanes. Its builtins (unlike the intrinsics) need no target of their
// own here, only in the function they end up in. The empty asm keeps each widened value
// one value: GCC would otherwise convert the same floats again for each use (a pair's
// loop then did 12 conversions a frame instead of 8, and they are what it waits on).
template <>
struct LaneVectors<4> {
  using Doubles = double __attribute__((vector_size(32)));
  using Floats = float __attribute__((vector_size(16)));
  using Bits = int64_t __attribute__((vector_size(32)));
  LANES_INLINE static Doubles widen(Floats f) {
#if defined(__clang__)
    return __builtin_convertvector(f, Doubles);
#else
    Doubles d = __builtin_ia32_cvtps2pd256(f);
    __asm__("" : "+v"(d));
    return d;
#endif
  }
  LANES_INLINE static Doubles fusedAdd(Doubles a, Doubles b, Doubles c) {
#if defined(__clang__)
    return ::fusedAdd(a, b, c);
#else
    return __builtin_ia32_vfmaddpd256(a, b, c);
#endif
  }
  // f widened, +0 in the lanes where `magnitude` is below `least`.
  LANES_INLINE static Doubles widenUnlessBelow(Floats f, Doubles magnitude, double least) {
    const Bits tiny = magnitude < least;
    return reinterpret_cast<Doubles>(reinterpret_cast<Bits>(widen(f)) & ~tiny);
  }
};
template <>
struct LaneVectors<8> {
  using Doubles = double __attribute__((vector_size(64)));
  using Floats = float __attribute__((vector_size(32)));
  using Bits = int64_t __attribute__((vector_size(64)));
  LANES_INLINE static Doubles widen(Floats f) {
#if defined(__clang__)
    return __builtin_convertvector(f, Doubles);
#else
    Doubles d = __builtin_ia32_cvtps2pd512_mask(f, Doubles{}, -1, 4);  // 4: the current rounding
    __asm__("" : "+v"(d));
    return d;
#endif
  }
  LANES_INLINE static Doubles fusedAdd(Doubles a, Doubles b, Doubles c) {
#if defined(__clang__)
    return ::fusedAdd(a, b, c);
#else
    return __builtin_ia32_vfmaddpd512_mask(a, b, c, -1, 4);
#endif
  }
  LANES_INLINE static Doubles widenUnlessBelow(Floats f, Doubles magnitude, double least) {
#if defined(__clang__)
    const Bits tiny = magnitude < least;
    return reinterpret_cast<Doubles>(reinterpret_cast<Bits>(widen(f)) & ~tiny);
#else
    // The zeroing done by the conversion itself, no instruction after it. 5: not less
    // than, true for NaN as !(magnitude < least) is.
    const auto keep = __builtin_ia32_cmppd512_mask(magnitude, Doubles{} + least, 5, -1, 4);
    return __builtin_ia32_cvtps2pd512_mask(f, Doubles{}, keep, 4);
#endif
  }
};

template <int N>
struct LaneRecursion {
  using Doubles = typename LaneVectors<N>::Doubles;
  using Floats = typename LaneVectors<N>::Floats;
  using Bits = typename LaneVectors<N>::Bits;
  Doubles b0, b1, b2, a1, a2;
  Doubles x1, x2, y1, y2;

  // Voice v's section at lanes 2v and 2v + 1; lanes past the voices hold zeros.
  LANES_INLINE void load(BiquadSection* const (*sections)[4], int voiceCount, int index) {
    alignas(64) double v[9][N] = {};
    for (int voice = 0; voice < voiceCount; ++voice) {
      const BiquadSection& s = *sections[voice][index];
      for (int lane = 2 * voice; lane < 2 * voice + 2; ++lane) {
        const bool left = lane == 2 * voice;
        v[0][lane] = s.b0, v[1][lane] = s.b1, v[2][lane] = s.b2, v[3][lane] = s.a1, v[4][lane] = s.a2;
        v[5][lane] = left ? s.leftX1 : s.rightX1, v[6][lane] = left ? s.leftX2 : s.rightX2;
        v[7][lane] = left ? s.leftY1 : s.rightY1, v[8][lane] = left ? s.leftY2 : s.rightY2;
      }
    }
    Doubles* fields[9] = {&b0, &b1, &b2, &a1, &a2, &x1, &x2, &y1, &y2};
    for (int f = 0; f < 9; ++f) std::memcpy(fields[f], v[f], sizeof(Doubles));
  }

  LANES_INLINE void save(BiquadSection* const (*sections)[4], int voiceCount, int index) const {
    alignas(64) double v[4][N];
    std::memcpy(v[0], &x1, sizeof(Doubles)), std::memcpy(v[1], &x2, sizeof(Doubles));
    std::memcpy(v[2], &y1, sizeof(Doubles)), std::memcpy(v[3], &y2, sizeof(Doubles));
    for (int voice = 0; voice < voiceCount; ++voice) {
      BiquadSection& s = *sections[voice][index];
      const int l = 2 * voice, r = 2 * voice + 1;
      s.leftX1 = static_cast<float>(v[0][l]), s.rightX1 = static_cast<float>(v[0][r]);
      s.leftX2 = static_cast<float>(v[1][l]), s.rightX2 = static_cast<float>(v[1][r]);
      s.leftY1 = static_cast<float>(v[2][l]), s.rightY1 = static_cast<float>(v[2][r]);
      s.leftY2 = static_cast<float>(v[3][l]), s.rightY2 = static_cast<float>(v[3][r]);
    }
  }

  // Rounded to float, flushed where that float has a zero exponent field (see
  // StereoRecursion::step), widened back. The sum is b0 * x + b1 * x1 + b2 * x2 - a1 * y1
  // - a2 * y2 with its exact products fused, as StereoRecursion<true> sums.
  LANES_INLINE Doubles step(Doubles x) {
    using V = LaneVectors<N>;
    const Doubles partial = V::fusedAdd(b0, x, b1 * x1) + b2 * x2;
    const Doubles sum = V::fusedAdd(-a1, y1, partial) - a2 * y2;
    const Doubles magnitude = reinterpret_cast<Doubles>(reinterpret_cast<Bits>(sum) & INT64_MAX);
    const Doubles y = V::widenUnlessBelow(__builtin_convertvector(sum, Floats), magnitude, 0x1.fffffep-127);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  LANES_INLINE static Doubles widen(const float* p) {
    Floats f;
    std::memcpy(&f, p, sizeof f);
    return LaneVectors<N>::widen(f);
  }
  // float(y + gain * d), stored.
  LANES_INLINE static Doubles mix(float* p, Doubles y, Doubles gain, Doubles d) {
    const Floats f = __builtin_convertvector(y + gain * d, Floats);
    std::memcpy(p, &f, sizeof f);
    return LaneVectors<N>::widen(f);
  }
};

// One section over frame-interleaved channels (N floats a frame): in place, or from a
// source apart accumulating onto the destination.
template <int N, bool kInPlace>
LANES_INLINE inline void laneSection(LaneRecursion<N>& r, float* destination, const float* source, double k) {
  using R = LaneRecursion<N>;
  const typename R::Doubles gain = typename R::Doubles{} + k;
  for (int n = 0; n < kFrames; ++n) {
    const typename R::Doubles x = R::widen(source + n * N);
    const typename R::Doubles d = kInPlace ? x : R::widen(destination + n * N);
    R::mix(destination + n * N, r.step(x), gain, d);
  }
}

// Two sections frame by frame, as processLanePair.
template <int N, bool kInPlace>
LANES_INLINE inline void lanePair(LaneRecursion<N>& a, LaneRecursion<N>& b, float* destination, const float* source,
                           double k) {
  using R = LaneRecursion<N>;
  const typename R::Doubles gain = typename R::Doubles{} + k;
  for (int n = 0; n < kFrames; ++n) {
    const typename R::Doubles x = R::widen(source + n * N);
    const typename R::Doubles d = kInPlace ? x : R::widen(destination + n * N);
    const typename R::Doubles first = R::mix(destination + n * N, a.step(x), gain, d);
    R::mix(destination + n * N, b.step(kInPlace ? first : x), gain, first);
  }
}

// The voices' channels, lane by lane; missing voices read zeros and write nowhere.
template <class L>
LANES_INLINE inline void channelRows(const StereoBuffer* blocks, int voiceCount, float** rows, float* spare) {
  for (int c = 0; c < L::kWidth; ++c) {
    const int voice = c / 2;
    rows[c] = voice >= voiceCount ? spare : c % 2 == 0 ? blocks[voice].left : blocks[voice].right;
  }
}

// Channel rows to frames of L::kWidth floats and back, a square of frames at a time.
template <class L>
LANES_INLINE inline void interleave(float* const* rows, float* frames) {
  constexpr int W = L::kWidth;
  for (int n = 0; n < kFrames; n += W) {
    L square[W];
    for (int c = 0; c < W; ++c) square[c] = L::load(rows[c] + n);
    L::transpose(square);
    for (int j = 0; j < W; ++j) square[j].store(frames + (n + j) * W);
  }
}
template <class L>
LANES_INLINE inline void deinterleave(const float* frames, float* const* rows, int channelCount) {
  constexpr int W = L::kWidth;
  for (int n = 0; n < kFrames; n += W) {
    L square[W];
    for (int j = 0; j < W; ++j) square[j] = L::load(frames + (n + j) * W);
    L::transpose(square);
    for (int c = 0; c < channelCount; ++c) square[c].store(rows[c] + n);
  }
}

// The voices' blocks through their sections in N lanes (L: N floats, for the squares).
template <int N, class L>
LANES_INLINE inline void processGroup(BiquadSection* const (*sections)[4], const StereoBuffer* blocks, int voiceCount,
                               int sectionCount, bool parallel) {
  alignas(64) float spare[kFrames] = {};
  alignas(64) float source[kFrames * N];
  alignas(64) float summed[kFrames * N];
  float* rows[N];
  channelRows<L>(blocks, voiceCount, rows, spare);
  interleave<L>(rows, source);
  float* destination = source;
  if (parallel) {
    std::memset(summed, 0, sizeof summed);
    destination = summed;
  }
  LaneRecursion<N> a, b;
  int i = 0;
  for (; i + 1 < sectionCount; i += 2) {
    a.load(sections, voiceCount, i);
    b.load(sections, voiceCount, i + 1);
    if (parallel)
      lanePair<N, false>(a, b, destination, source, 1.0);
    else
      lanePair<N, true>(a, b, destination, source, 0.0);
    a.save(sections, voiceCount, i);
    b.save(sections, voiceCount, i + 1);
  }
  if (i < sectionCount) {
    a.load(sections, voiceCount, i);
    if (parallel)
      laneSection<N, false>(a, destination, source, 1.0);
    else
      laneSection<N, true>(a, destination, source, 0.0);
    a.save(sections, voiceCount, i);
  }
  deinterleave<L>(destination, rows, 2 * voiceCount);
}

__attribute__((target("avx2,fma"))) void processGroupWide(BiquadSection* const (*sections)[4],
                                                          const StereoBuffer* blocks, int voiceCount, int sectionCount,
                                                          bool parallel) {
  processGroup<4, lanes::Float4>(sections, blocks, voiceCount, sectionCount, parallel);
}

__attribute__((target("avx2,fma,avx512f,avx512vl"))) void processGroupWidest(BiquadSection* const (*sections)[4],
                                                                             const StereoBuffer* blocks,
                                                                             int voiceCount, int sectionCount,
                                                                             bool parallel) {
  processGroup<8, lanes::Float8>(sections, blocks, voiceCount, sectionCount, parallel);
}
#endif

}  // namespace

// Both channels in one loop: their recursions are independent, so they overlap.
void BiquadSection::processBlock(StereoBuffer destination, StereoBuffer source, float k) {
#if LANES_SSE2
#if LANES_WIDE
  if (lanes::width() >= lanes::kWide) {
    if (inPlace(destination, source)) return processLanesFused(*this, destination, source, k, true);
    if (apart(destination, source)) return processLanesFused(*this, destination, source, k, false);
  }
#endif
  if (inPlace(destination, source)) return processLanes<true>(*this, destination, source, k);
  if (apart(destination, source)) return processLanes<false>(*this, destination, source, k);
#endif
  Recursion left{b0, b1, b2, a1, a2, leftX1, leftX2, leftY1, leftY2};
  Recursion right{b0, b1, b2, a1, a2, rightX1, rightX2, rightY1, rightY2};
  const double gain = k;
  for (int n = 0; n < kFrames; ++n) {
    const float yl = left.step(source.left[n]);
    const float yr = right.step(source.right[n]);
    destination.left[n] = static_cast<float>(yl + gain * destination.left[n]);
    destination.right[n] = static_cast<float>(yr + gain * destination.right[n]);
  }
  left.save(leftX1, leftX2, leftY1, leftY2);
  right.save(rightX1, rightX2, rightY1, rightY2);
}

// Frame by frame the first section's result is stored before the second section reads
// its input, so with source == destination the second filters the first's output, as
// when the blocks run one after the other.
void processBlockPair(BiquadSection& first, BiquadSection& second, StereoBuffer destination, StereoBuffer source,
                      float k) {
#if LANES_SSE2
#if LANES_WIDE
  if (lanes::width() >= lanes::kWide) {
    if (inPlace(destination, source)) return processLanePairFused(first, second, destination, source, k, true);
    if (apart(destination, source)) return processLanePairFused(first, second, destination, source, k, false);
  }
#endif
  if (inPlace(destination, source)) return processLanePair<true>(first, second, destination, source, k);
  if (apart(destination, source)) return processLanePair<false>(first, second, destination, source, k);
#endif
  BiquadSection& a = first;
  BiquadSection& b = second;
  Recursion aLeft{a.b0, a.b1, a.b2, a.a1, a.a2, a.leftX1, a.leftX2, a.leftY1, a.leftY2};
  Recursion aRight{a.b0, a.b1, a.b2, a.a1, a.a2, a.rightX1, a.rightX2, a.rightY1, a.rightY2};
  Recursion bLeft{b.b0, b.b1, b.b2, b.a1, b.a2, b.leftX1, b.leftX2, b.leftY1, b.leftY2};
  Recursion bRight{b.b0, b.b1, b.b2, b.a1, b.a2, b.rightX1, b.rightX2, b.rightY1, b.rightY2};
  const double gain = k;
  for (int n = 0; n < kFrames; ++n) {
    const float ylA = aLeft.step(source.left[n]);
    const float yrA = aRight.step(source.right[n]);
    destination.left[n] = static_cast<float>(ylA + gain * destination.left[n]);
    destination.right[n] = static_cast<float>(yrA + gain * destination.right[n]);
    const float ylB = bLeft.step(source.left[n]);
    const float yrB = bRight.step(source.right[n]);
    destination.left[n] = static_cast<float>(ylB + gain * destination.left[n]);
    destination.right[n] = static_cast<float>(yrB + gain * destination.right[n]);
  }
  aLeft.save(a.leftX1, a.leftX2, a.leftY1, a.leftY2);
  aRight.save(a.rightX1, a.rightX2, a.rightY1, a.rightY2);
  bLeft.save(b.leftX1, b.leftX2, b.leftY1, b.leftY2);
  bRight.save(b.rightX1, b.rightX2, b.rightY1, b.rightY2);
}

void VoiceFilter::computeCoefficients(BiquadSection& section, const VoiceFilterSettings& settings,
                                      const FilterModulation& modulation, int32_t sampleRate) const {
  const float v = settings.frequency;
  const float q = settings.q;
  double f = static_cast<double>(v) * v;
  f = modulate(f, modulation, settings.frequencyEnvelope, settings.frequencyLfo);
  double qm = q;
  // The band-pass and the notch have no bandwidth modulation.
  if (kind == FilterKind::lowPass || kind == FilterKind::highPass)
    qm = modulate(qm, modulation, settings.qEnvelope, settings.qLfo);

  // The floor also catches NaN; the clamp sends NaN to the widest band.
  const auto frequency = static_cast<float>(f >= 20.0 ? f : 20.0);
  double clamped = qm > 0.05 ? qm : 0.05;
  clamped = clamped < 0.95 ? clamped : 0.95;
  const auto bandwidthValue = static_cast<float>(1.0 - clamped);
  const float gain = kind == FilterKind::bandPass ? settings.gain : 0.0f;
  // The coefficients are a function of these alone: unchanged since the last block (no
  // modulation moved them), they stay. Neither value is ever NaN or a signed zero, and
  // a gain of -0 gives what +0 gives, so equality here is sameness.
  if (frequency == section.frequency && bandwidthValue == section.bandwidth && gain == section.gain &&
      sampleRate == section.sampleRate && static_cast<int32_t>(kind) == section.kind)
    return;
  section.kind = static_cast<int32_t>(kind);
  section.frequency = frequency;
  section.bandwidth = bandwidthValue;
  section.gain = gain;
  section.sampleRate = sampleRate;

  const double bandwidth = section.bandwidth;
  const double w0 = ((2.0 * kPi) * section.frequency) / static_cast<double>(sampleRate);
  const double sn = std::sin(w0);
  const double cs = std::cos(w0);

  double alpha;
  if (kind == FilterKind::lowPass || kind == FilterKind::highPass) {
    alpha = sn * static_cast<double>(maths::hyperbolicSine(((kHalfLn2 * bandwidth) * w0) / sn));
  } else {
    double a = 1.0;
    if (kind == FilterKind::bandPass) a = std::sqrt(maths::power(10.0, 0.05 * gain));
    alpha = (sn / 2.0) * std::sqrt((a + 1.0 / a) * (1.0 / bandwidth - 1.0) + 2.0);
  }

  double b0, b1, b2;
  switch (kind) {
    case FilterKind::lowPass:
      b0 = (1.0 - cs) / 2.0;
      b1 = 1.0 - cs;
      b2 = (1.0 - cs) / 2.0;
      break;
    case FilterKind::highPass:
      b0 = (1.0 + cs) / 2.0;
      b1 = -(1.0 + cs);
      b2 = (1.0 + cs) / 2.0;
      break;
    case FilterKind::bandPass:
      b0 = sn / 2.0;
      b1 = 0.0;
      b2 = -sn / 2.0;
      break;
    default:  // notch
      b0 = 1.0;
      b1 = -2.0 * cs;
      b2 = 1.0;
      break;
  }
  const double a0 = 1.0 + alpha;
  const double a1 = -2.0 * cs;
  const double a2 = 1.0 - alpha;

  section.a0 = static_cast<float>(a0);
  section.b0 = static_cast<float>(b0 / a0);
  section.b1 = static_cast<float>(b1 / a0);
  section.b2 = static_cast<float>(b2 / a0);
  section.a1 = static_cast<float>(a1 / a0);
  section.a2 = static_cast<float>(a2 / a0);
}

int laneVoices() {
#if LANES_WIDE
  const int width = lanes::width();
  if (width >= lanes::kWidest) return 4;
  if (width >= lanes::kWide) return 2;
#endif
  return 1;
}

void processVoiceLanes(BiquadSection* const (*sections)[4], const StereoBuffer* blocks, int voiceCount,
                       int sectionCount, bool parallel) {
#if LANES_WIDE
  // Two voices take about as long in eight lanes as in four, where there are eight.
  if (lanes::width() >= lanes::kWidest)
    return processGroupWidest(sections, blocks, voiceCount, sectionCount, parallel);
  processGroupWide(sections, blocks, voiceCount, sectionCount, parallel);
#else
  (void)sections, (void)blocks, (void)voiceCount, (void)sectionCount, (void)parallel;
#endif
}
