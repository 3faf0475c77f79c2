#include "dsp/reverb.h"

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
// lanes can be four different combs. Plain arrays where SSE2 is not available.
struct Lanes {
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
#endif
};

constexpr int32_t kCombTotal = 2 * kCombCount;

// All sixteen combs at once, four per lane group (left 0..3, left 4..7, right 0..3,
// right 4..7). The combs' lines are longer than a block, so a block never reads what it
// writes; the only recursion is each comb's lowpass, which now runs in sixteen
// independent lanes instead of one after another. Writes every comb's output per frame
// to outputs[frame][comb].
void runCombs(ReverbComb* combs, const float* input, float feedback, float damp1, float damp2,
              float (*outputs)[kCombTotal]) {
  alignas(16) float stores[kCombTotal];
  for (int32_t c = 0; c < kCombTotal; ++c) stores[c] = combs[c].filterStore;
  Lanes store[4];
  for (int32_t g = 0; g < 4; ++g) store[g] = Lanes::load(stores + 4 * g);
  const Lanes vFeedback = Lanes::broadcast(feedback);
  const Lanes vDamp1 = Lanes::broadcast(damp1);
  const Lanes vDamp2 = Lanes::broadcast(damp2);

  int32_t n = 0;
  while (n < kFrames) {
    // A stretch of frames in which no comb's position wraps.
    int32_t end = kFrames;
    float* lines[kCombTotal];
    for (int32_t c = 0; c < kCombTotal; ++c) {
      const int32_t left = combs[c].length - combs[c].position;
      if (n + left < end) end = n + left;
      lines[c] = combs[c].line + combs[c].position;
    }
    const int32_t count = end - n;
    const float* segmentInput = input + n;
    float(*segmentOutputs)[kCombTotal] = outputs + n;
    for (int32_t i = 0; i < count; ++i) {
      alignas(16) float delayed[kCombTotal];
      for (int32_t c = 0; c < kCombTotal; ++c) delayed[c] = lines[c][i];
      const Lanes in = Lanes::broadcast(segmentInput[i]);
      alignas(16) float written[kCombTotal];
      for (int32_t g = 0; g < 4; ++g) {
        const Lanes output = Lanes::load(delayed + 4 * g).flushed();
        store[g] = (output * vDamp2 + store[g] * vDamp1).flushed();
        (in + store[g] * vFeedback).store(written + 4 * g);
        output.store(segmentOutputs[i] + 4 * g);
      }
      for (int32_t c = 0; c < kCombTotal; ++c) lines[c][i] = written[c];
    }
    for (int32_t c = 0; c < kCombTotal; ++c) {
      combs[c].position += end - n;
      if (combs[c].position >= combs[c].length) combs[c].position = 0;
    }
    n = end;
  }
  for (int32_t g = 0; g < 4; ++g) store[g].store(stores + 4 * g);
  for (int32_t c = 0; c < kCombTotal; ++c) combs[c].filterStore = stores[c];
}

// One allpass over the block, in place. Its line is at least 225 frames long, so four
// consecutive frames never read what one of them writes: between wrap points the
// frames go four at a time, each lane doing the scalar allpass's operations.
void runAllpass(ReverbAllpass& allpass, float* data, float feedback) {
  const Lanes vFeedback = Lanes::broadcast(feedback);
  int32_t n = 0;
  while (n < kFrames) {
    int32_t end = n + (allpass.length - allpass.position);
    if (end > kFrames) end = kFrames;
    float* line = allpass.line + allpass.position;
    float* segment = data + n;
    const int32_t count = end - n;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const Lanes input = Lanes::load(segment + i);
      const Lanes delayed = Lanes::load(line + i).flushed();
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

}  // namespace

// Each frame still sums its combs in the order 0..7 and runs its allpasses in the order
// 0..3, so the result is the same as running all filters frame by frame.
void Reverb::run(StereoBuffer mix) {
  float input[kFrames];
  float outLeft[kFrames];
  float outRight[kFrames];
  float combOutputs[kFrames][kCombTotal];
  for (int32_t n = 0; n < kFrames; ++n) input[n] = (mix.right[n] + mix.left[n]) * inputGain;

  runCombs(combs, input, roomFeedback, damp1, damp2, combOutputs);
  for (int32_t n = 0; n < kFrames; ++n) {
    float left = 0.0f, right = 0.0f;
    for (int32_t k = 0; k < kCombCount; ++k) {
      left += combOutputs[n][k];
      right += combOutputs[n][kCombCount + k];
    }
    outLeft[n] = left;
    outRight[n] = right;
  }
  for (int32_t k = 0; k < kAllpassCount; ++k) {
    runAllpass(allpasses[k], outLeft, allpassFeedback);
    runAllpass(allpasses[kAllpassCount + k], outRight, allpassFeedback);
  }
  for (int32_t n = 0; n < kFrames; ++n) {
    const float inLeft = mix.left[n], inRight = mix.right[n];
    mix.left[n] = (dry * inLeft + wet2 * outRight[n]) + wet1 * outLeft[n];
    mix.right[n] = (dry * inRight + wet2 * outLeft[n]) + wet1 * outRight[n];
  }
}
