#include "dsp/reverb.h"

#include <cstring>

#include "synth/memory.h"
#include "synth/module_set.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define REVERB_SSE2 1
#else
#define REVERB_SSE2 0
#endif

namespace {

constexpr int32_t kFrames = 256;
constexpr int kRoomSize = 225;
constexpr int kDamping = 226;
constexpr int kWet = 227;
constexpr int kDry = 228;
constexpr int kWidth = 229;

using namespace reverb_tuning;

}  // namespace

void Reverb::updateSettings(ReverbState& state) {
  const ParameterBlock& parameters = owner.parameters;
  roomFeedback = parameters.getValue(kRoomSize) * 0.28f + 0.7f;
  damp1 = parameters.getValue(kDamping) * 0.4f;
  damp2 = 1.0f - damp1;
  const float wet = parameters.getValue(kWet) * 3.0f;
  dry = parameters.getValue(kDry) * 2.0f;
  const float width = parameters.getValue(kWidth);
  wet1 = (wet * (width + 1.0f)) / 2.0f;
  wet2 = (wet * (1.0f - width)) / 2.0f;
  inputGain = 0.015f;

  float* line = state.lines;
  for (int32_t k = 0; k < kCombCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbComb& comb = combs[channel * kCombCount + k];
      comb.line = line;
      comb.length = kCombLengths[k] + channel * kStereoSpread;
      line += comb.length;
    }
  }
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    for (int32_t channel = 0; channel < 2; ++channel) {
      ReverbAllpass& allpass = allpasses[channel * kAllpassCount + k];
      allpass.line = line;
      allpass.length = kAllpassLengths[k] + channel * kStereoSpread;
      line += allpass.length;
    }
  }
}

namespace {

// Four-lane float arithmetic: each lane does exactly what the scalar comb does, so the
// lanes can be four different combs or four consecutive frames. Plain arrays where SSE2
// is not available.
struct Lanes {
  static constexpr int32_t kWidth = 4;
#if REVERB_SSE2
  __m128 v;
  static Lanes load(const float* p) { return {_mm_loadu_ps(p)}; }
  static Lanes broadcast(float x) { return {_mm_set1_ps(x)}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }
  friend Lanes operator*(Lanes a, Lanes b) { return {_mm_mul_ps(a.v, b.v)}; }
  friend Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
  friend Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
  // maths::flush on every lane: +0 where the exponent bits are all zero.
  Lanes flushed() const {
    const __m128i bits = _mm_castps_si128(v);
    const __m128i exponent = _mm_and_si128(bits, _mm_set1_epi32(0x7F800000));
    const __m128i zero = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    return {_mm_andnot_ps(_mm_castsi128_ps(zero), v)};
  }
  // Rows become columns: lane j of row i swaps with lane i of row j.
  static void transpose(Lanes* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
#else
  float v[4];
  static Lanes load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static Lanes broadcast(float x) { return {{x, x, x, x}}; }
  void store(float* p) const {
    for (int i = 0; i < 4; ++i) p[i] = v[i];
  }
  friend Lanes operator*(Lanes a, Lanes b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
  friend Lanes operator+(Lanes a, Lanes b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
  friend Lanes operator-(Lanes a, Lanes b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
  Lanes flushed() const { return {{maths::flush(v[0]), maths::flush(v[1]), maths::flush(v[2]), maths::flush(v[3])}}; }
  static void transpose(Lanes* r) {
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

constexpr int32_t kCombTotal = 2 * kCombCount;

// Eight lanes where the processor has them (checked at run time), written with the
// compiler's vector types so that the same code compiles for the wider target: the
// same operations on each lane. Not on Windows, whose GCC ABI cannot keep 32-byte
// values aligned on the stack.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define REVERB_WIDE 1
struct WideLanes {
  static constexpr int32_t kWidth = 8;
  using Floats = float __attribute__((vector_size(32)));
  using Ints = int32_t __attribute__((vector_size(32)));
  Floats v;
  static WideLanes load(const float* p) {
    WideLanes r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  static WideLanes broadcast(float x) { return {Floats{x, x, x, x, x, x, x, x}}; }
  void store(float* p) const { std::memcpy(p, &v, sizeof v); }
  friend WideLanes operator*(WideLanes a, WideLanes b) { return {a.v * b.v}; }
  friend WideLanes operator+(WideLanes a, WideLanes b) { return {a.v + b.v}; }
  friend WideLanes operator-(WideLanes a, WideLanes b) { return {a.v - b.v}; }
  WideLanes flushed() const {
    const Ints bits = reinterpret_cast<Ints>(v);
    const Ints zero = (bits & 0x7F800000) == 0;  // all ones where the exponent is zero
    return {reinterpret_cast<Floats>(bits & ~zero)};
  }
  // Rows become columns: the usual 8 x 8 transpose in three rounds of shuffles
  // (__builtin_shufflevector, which GCC 12 and clang both have).
  static void transpose(WideLanes* r) {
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
#endif

// The combs' frames, rows[c][n] being frame n of comb c: W frames at a time (W the
// lane count), first with the frames in the lanes (outputs, their sums, times damp2),
// then, turned by a transpose, with W combs in the lanes for the lowpass recursion
// store = flush(output * damp2 + store * damp1), and turned back for the writes
// input + store * feedback. The outputs of each channel's combs are summed in the
// order 0..7 into sums[0] (left) and sums[1] (right), each sum starting from 0.
template <typename L>
[[gnu::always_inline]] inline void combFrames(float* const* rows, const float* input, float* stores, float feedback,
                                              float damp1, float damp2, float (*sums)[kFrames]) {
  constexpr int32_t kWidth = L::kWidth;
  constexpr int32_t kGroups = kCombTotal / kWidth;
  L store[kGroups];  // combs kWidth g .. kWidth g + kWidth - 1
  for (int32_t g = 0; g < kGroups; ++g) store[g] = L::load(stores + kWidth * g);
  const L vDamp1 = L::broadcast(damp1);
  const L vDamp2 = L::broadcast(damp2);
  const L vFeedback = L::broadcast(feedback);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    const L in = L::load(input + n);
    L sum[2] = {L::broadcast(0.0f), L::broadcast(0.0f)};
    for (int32_t g = 0; g < kGroups; ++g) {
      float* const* row = rows + kWidth * g;
      L& channelSum = sum[kWidth * g / kCombCount];
      L r[kWidth];
      for (int32_t j = 0; j < kWidth; ++j) {
        r[j] = L::load(row[j] + n).flushed();  // the comb's output
        channelSum = channelSum + r[j];
        r[j] = r[j] * vDamp2;
      }
      L::transpose(r);
      for (int32_t j = 0; j < kWidth; ++j) {
        store[g] = (r[j] + store[g] * vDamp1).flushed();
        r[j] = store[g];
      }
      L::transpose(r);
      for (int32_t j = 0; j < kWidth; ++j) (in + r[j] * vFeedback).store(row[j] + n);
    }
    sum[0].store(sums[0] + n);
    sum[1].store(sums[1] + n);
  }
  for (int32_t g = 0; g < kGroups; ++g) store[g].store(stores + kWidth * g);
}

// One allpass over the block, in place. Its line is at least 225 frames long, so a
// run of up to eight consecutive frames never reads what one of them writes: between
// wrap points the frames go W at a time, each lane doing the scalar allpass's
// operations.
template <typename L>
[[gnu::always_inline]] inline void allpassFrames(ReverbAllpass& allpass, float* data, float feedback) {
  constexpr int32_t kWidth = L::kWidth;
  const L vFeedback = L::broadcast(feedback);
  int32_t n = 0;
  while (n < kFrames) {
    int32_t end = n + (allpass.length - allpass.position);
    if (end > kFrames) end = kFrames;
    float* line = allpass.line + allpass.position;
    float* segment = data + n;
    const int32_t count = end - n;
    int32_t i = 0;
    for (; i + kWidth <= count; i += kWidth) {
      const L input = L::load(segment + i);
      const L delayed = L::load(line + i).flushed();
      (input + delayed * vFeedback).store(line + i);
      (delayed - input).store(segment + i);
    }
    for (; i < count; ++i) {
      const float delayed = maths::flush(line[i]);
      line[i] = segment[i] + delayed * feedback;
      segment[i] = delayed - segment[i];
    }
    allpass.position += end - n;
    if (allpass.position >= allpass.length) allpass.position = 0;
    n = end;
  }
}

// What a block works on besides the module: each comb's frames (rows[c][n] is frame n
// of comb c) and filter store, the tanks' input and the two channels' outputs.
struct Block {
  float* rows[kCombTotal];
  alignas(32) float stores[kCombTotal];
  alignas(32) float input[kFrames];
  alignas(32) float outputs[2][kFrames];  // left, right
};

// The block, W frames at a time wherever frames are independent. Each frame still
// sums its combs in the order 0..7 and runs its allpasses in the order 0..3, so the
// result is the same as running all filters frame by frame.
template <typename L>
[[gnu::always_inline]] inline void processBlock(Reverb& reverb, StereoBuffer mix, Block& block) {
  constexpr int32_t kWidth = L::kWidth;
  const L gain = L::broadcast(reverb.inputGain);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    ((L::load(mix.right + n) + L::load(mix.left + n)) * gain).store(block.input + n);
  }
  combFrames<L>(block.rows, block.input, block.stores, reverb.roomFeedback, reverb.damp1, reverb.damp2,
                block.outputs);
  float* outLeft = block.outputs[0];
  float* outRight = block.outputs[1];
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    allpassFrames<L>(reverb.allpasses[k], outLeft, reverb.allpassFeedback);
    allpassFrames<L>(reverb.allpasses[kAllpassCount + k], outRight, reverb.allpassFeedback);
  }
  const L dry = L::broadcast(reverb.dry), wet1 = L::broadcast(reverb.wet1), wet2 = L::broadcast(reverb.wet2);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    const L inLeft = L::load(mix.left + n), inRight = L::load(mix.right + n);
    const L left = L::load(outLeft + n), right = L::load(outRight + n);
    ((dry * inLeft + wet2 * right) + wet1 * left).store(mix.left + n);
    ((dry * inRight + wet2 * left) + wet1 * right).store(mix.right + n);
  }
}

void processBlockPlain(Reverb& reverb, StereoBuffer mix, Block& block) { processBlock<Lanes>(reverb, mix, block); }

#if REVERB_WIDE
__attribute__((target("avx2"))) void processBlockWide(Reverb& reverb, StereoBuffer mix, Block& block) {
  processBlock<WideLanes>(reverb, mix, block);
}
const bool kWide = __builtin_cpu_supports("avx2");
#endif

}  // namespace

// A comb's line is longer than a block, so the block's 256 frames of a comb are 256
// distinct entries of its line, each read once before it is written once. Where the
// comb's position wraps within the block, its frames are a scratch window copied from
// the line and back.
void Reverb::run(StereoBuffer mix) {
  Block block;
  alignas(32) float windows[kCombTotal][kFrames];
  int32_t firstRun[kCombTotal];  // frames before the comb's position wraps
  for (int32_t c = 0; c < kCombTotal; ++c) {
    const ReverbComb& comb = combs[c];
    firstRun[c] = comb.length - comb.position < kFrames ? comb.length - comb.position : kFrames;
    if (firstRun[c] == kFrames) {
      block.rows[c] = comb.line + comb.position;
    } else {
      block.rows[c] = windows[c];
      copy(windows[c], comb.line + comb.position, firstRun[c] * sizeof(float));
      copy(windows[c] + firstRun[c], comb.line, (kFrames - firstRun[c]) * sizeof(float));
    }
    block.stores[c] = comb.filterStore;
  }

#if REVERB_WIDE
  if (wideLanes && kWide) {
    processBlockWide(*this, mix, block);
  } else {
    processBlockPlain(*this, mix, block);
  }
#else
  processBlockPlain(*this, mix, block);
#endif

  for (int32_t c = 0; c < kCombTotal; ++c) {
    ReverbComb& comb = combs[c];
    comb.filterStore = block.stores[c];
    if (firstRun[c] < kFrames) {
      copy(comb.line + comb.position, windows[c], firstRun[c] * sizeof(float));
      copy(comb.line, windows[c] + firstRun[c], (kFrames - firstRun[c]) * sizeof(float));
    }
    comb.position = (comb.position + kFrames) % comb.length;
  }
}
