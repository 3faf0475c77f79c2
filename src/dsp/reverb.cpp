#include "dsp/reverb.h"

#include <cstring>

#include "base/lanes.h"
#include "base/memory.h"

#if LANES_WIDE
#include <immintrin.h>
#endif

namespace {

constexpr int32_t kFrames = 256;

using namespace reverb_tuning;

}  // namespace

ReverbState::ReverbState() : lines(static_cast<float*>(allocatePages(kLineLength * sizeof(float)))) {}

ReverbState::~ReverbState() { releasePages(lines, kLineLength * sizeof(float)); }

void Reverb::updateSettings(ReverbState& state, const ReverbSettings& settings) {
  roomFeedback = settings.roomSize * 0.28f + 0.7f;
  damp1 = settings.damping * 0.4f;
  damp2 = 1.0f - damp1;
  const float wet = settings.wetLevel * 3.0f;
  dry = settings.dryLevel * 2.0f;
  const float width = settings.width;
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

constexpr int32_t kCombTotal = 2 * kCombCount;

// maths::flush on every lane, by the lane type's own three operations.
struct PlainFlush {
  template <typename L>
  LANES_INLINE static L flushed(L x) {
    return x.flushed();
  }
#if LANES_WIDE
  // flush(x) * factor as the product chosen by the flush's mask: the mask is found
  // beside the multiply rather than before it. zeroProduct is 0 * factor.
  LANES_INLINE static lanes::Float8 flushedTimes(lanes::Float8 x, lanes::Float8 factor, lanes::Float8 zeroProduct) {
    const lanes::Float8::Ints zero = (reinterpret_cast<lanes::Float8::Ints>(x.v) & 0x7F800000) == 0;
    return {zero ? zeroProduct.v : x.v * factor.v};
  }
#endif
};

#if LANES_WIDE
using lanes::Float16;

// maths::flush with AVX-512's masks, sixteen lanes: a test of the exponent bits into a
// mask and a move that zeroes the lanes outside it.
struct MaskFlush {
  __attribute__((target("avx512f"))) static Float16 flushed(Float16 x) {
    const __m512 v = x.v;
    const __mmask16 keep = _mm512_test_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(0x7F800000));
    return {_mm512_maskz_mov_ps(keep, v)};
  }
  // y + flush(x) * factor as a masked add: y + x * factor where x is kept, else
  // y + 0 * factor (zeroProduct is 0 * factor), which does not wait for x. On the
  // recursion's chain this leaves the multiply (beside the test) and the add.
  __attribute__((target("avx512f"))) static Float16 plusFlushedTimes(Float16 y, Float16 x, Float16 factor,
                                                                    Float16 zeroProduct) {
    const __m512 v = x.v;
    const __mmask16 keep = _mm512_test_epi32_mask(_mm512_castps_si512(v), _mm512_set1_epi32(0x7F800000));
    const __m512 yPlusZero = _mm512_add_ps(y.v, zeroProduct.v);
    return {_mm512_mask_add_ps(yPlusZero, keep, y.v, _mm512_mul_ps(v, factor.v))};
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

#if LANES_WIDE
// Where the wide paths find each comb's frames, W frames a step: frame n of comb c
// at address at[c] + 4 n, at[c] changing only for a comb whose position wraps within the
// block: to its line's start less the frames before the wrap from the first step after
// the wrap, and where the wrap falls inside a step, for that step to a copy of its
// W frames (copied from the line before the block and back after it). No other
// frame is copied.
template <int32_t W>
struct CombSteps {
  static constexpr int32_t kWidth = W;
  static constexpr int32_t kSteps = kFrames / kWidth;
  uintptr_t at[kCombTotal];       // at the block's first frame
  uintptr_t split[kCombTotal];    // for the step that holds the wrap
  uintptr_t wrapped[kCombTotal];  // after the wrap
  int32_t splitStep[kCombTotal];  // the step that holds the wrap, or -1
  int32_t wrapStep[kCombTotal];   // the first step after the wrap
  uint32_t wrapping = 0;          // combs that wrap within the block
  uint32_t changeSteps = 0;       // steps at which a base changes
  alignas(64) float splitFrames[kCombTotal][kWidth];
};

// A base plus a byte offset, summed as integers: a base may lie before its line (the
// line's start less the frames before the wrap), each address formed lies within it.
LANES_INLINE inline float* frameAt(uintptr_t base, uintptr_t byteOffset) {
  return reinterpret_cast<float*>(base + byteOffset);
}

// Moves the bases that change at this step.
template <int32_t W>
LANES_INLINE inline void applyChanges(const CombSteps<W>& steps, uintptr_t* at, int32_t step) {
  if (((steps.changeSteps >> step) & 1u) == 0) return;
  for (uint32_t bits = steps.wrapping; bits != 0; bits &= bits - 1) {
    const int32_t c = __builtin_ctz(bits);
    if (step == steps.splitStep[c]) at[c] = steps.split[c];
    if (step == steps.wrapStep[c]) at[c] = steps.wrapped[c];
  }
}

// The combs as combFrames computes them, as a pipeline over the block's steps (the
// eight-lane path, whose 16 registers hold one step at a time): each step turns step s's outputs into comb-per-lane form, runs the recursions of step
// s - 1 and writes back step s - 2, so that the recursions, one chain per group of
// eight combs, overlap with the independent turning and writing around them. The
// recursion keeps each sum before its flush: flush(sum) * damp1 is the product chosen
// by the flush's mask, found beside the multiply rather than before it.
template <typename L, typename F>
[[gnu::always_inline]] inline void combFramesPipelined(const CombSteps<L::kWidth>& steps, const float* input, float* stores,
                                                       float feedback, float damp1, float damp2,
                                                       float (*sums)[kFrames]) {
  constexpr int32_t kWidth = L::kWidth;
  constexpr int32_t kGroups = kCombTotal / kWidth;
  constexpr int32_t kSteps = CombSteps<kWidth>::kSteps;
  uintptr_t readAt[kCombTotal], writeAt[kCombTotal];
  for (int32_t c = 0; c < kCombTotal; ++c) readAt[c] = writeAt[c] = steps.at[c];
  L turned[4][kGroups][kWidth];  // step s in slot s % 4
  L filter[kGroups];  // the recursions' sums before the flush; their flushes are the stores
#pragma GCC unroll 4
  for (int32_t g = 0; g < kGroups; ++g) filter[g] = L::load(stores + kWidth * g);
  const L vDamp1 = L::broadcast(damp1);
  const L vDamp2 = L::broadcast(damp2);
  const L vFeedback = L::broadcast(feedback);
  const L zeroProduct = L::broadcast(0.0f * damp1);
  for (int32_t s = 0; s < kSteps + 2; ++s) {
    if (s >= 1 && s <= kSteps) {
      L(&r)[kGroups][kWidth] = turned[(s - 1) & 3];
#pragma GCC unroll 16
      for (int32_t j = 0; j < kWidth; ++j) {
#pragma GCC unroll 4
        for (int32_t g = 0; g < kGroups; ++g) {
          filter[g] = r[g][j] + F::flushedTimes(filter[g], vDamp1, zeroProduct);
          r[g][j] = F::flushed(filter[g]);
        }
      }
    }
    if (s < kSteps) {
      applyChanges(steps, readAt, s);
      const int32_t n = s * kWidth;
      const uintptr_t offset = n * sizeof(float);
      L sum[2] = {L::broadcast(0.0f), L::broadcast(0.0f)};
#pragma GCC unroll 4
      for (int32_t g = 0; g < kGroups; ++g) {
        L r[kWidth];
#pragma GCC unroll 16
        for (int32_t j = 0; j < kWidth; ++j) {
          r[j] = F::flushed(L::load(frameAt(readAt[kWidth * g + j], offset)));  // the comb's output
          L& channelSum = sum[(kWidth * g + j) / kCombCount];
          channelSum = channelSum + r[j];
          r[j] = r[j] * vDamp2;
        }
        L::transpose(r);
#pragma GCC unroll 16
        for (int32_t j = 0; j < kWidth; ++j) turned[s & 3][g][j] = r[j];
      }
      sum[0].store(sums[0] + n);
      sum[1].store(sums[1] + n);
    }
    if (s >= 2) {
      applyChanges(steps, writeAt, s - 2);
      const int32_t n = (s - 2) * kWidth;
      const uintptr_t offset = n * sizeof(float);
      const L in = L::load(input + n);
#pragma GCC unroll 4
      for (int32_t g = 0; g < kGroups; ++g) {
        L r[kWidth];
#pragma GCC unroll 16
        for (int32_t j = 0; j < kWidth; ++j) r[j] = turned[(s - 2) & 3][g][j];
        L::transpose(r);
#pragma GCC unroll 16
        for (int32_t j = 0; j < kWidth; ++j) (in + r[j] * vFeedback).store(frameAt(writeAt[kWidth * g + j], offset));
      }
    }
  }
#pragma GCC unroll 4
  for (int32_t g = 0; g < kGroups; ++g) F::flushed(filter[g]).store(stores + kWidth * g);
}

// The same in two stages, for the sixteen-lane path (all sixteen combs in one vector,
// one recursion chain, 32 registers): each step turns step s's outputs, then runs their
// recursions in registers with the writes of step s - 1 (flushed and turned back
// before) between the recursion's frames, so that the chain overlaps with the writing
// of step s - 1 and the turning of step s + 1, and the operations waiting on it are
// spread among independent ones. Only the recursions' sums go through memory (flushed
// into the stores when written back, so that fewer operations wait on the chain). The
// recursion adds flush(store) * damp1 by a masked add (MaskFlush::plusFlushedTimes).
template <typename L, typename F>
[[gnu::always_inline]] inline void combFramesTwoStage(const CombSteps<L::kWidth>& steps, const float* input,
                                                      float* stores, float feedback, float damp1, float damp2,
                                                      float (*sums)[kFrames]) {
  constexpr int32_t kWidth = L::kWidth;
  static_assert(kWidth == kCombTotal);
  constexpr int32_t kSteps = CombSteps<kWidth>::kSteps;
  uintptr_t readAt[kCombTotal], writeAt[kCombTotal];
  for (int32_t c = 0; c < kCombTotal; ++c) readAt[c] = writeAt[c] = steps.at[c];
  L filtered[2][kWidth];  // step s's sums before the flush, in slot s % 2
  L filter = L::load(stores);  // the recursion's sum before the flush; its flush is the store
  const L vDamp1 = L::broadcast(damp1);
  const L vDamp2 = L::broadcast(damp2);
  const L vFeedback = L::broadcast(feedback);
  const L zeroProduct = L::broadcast(0.0f * damp1);
  for (int32_t s = 0; s < kSteps + 1; ++s) {
    // Step s turned: frame j of every comb in r[j], times damp2.
    L r[kWidth];
    if (s < kSteps) {
      applyChanges(steps, readAt, s);
      const int32_t n = s * kWidth;
      const uintptr_t offset = n * sizeof(float);
      L sum[2] = {L::broadcast(0.0f), L::broadcast(0.0f)};
#pragma GCC unroll 16
      for (int32_t c = 0; c < kWidth; ++c) {
        r[c] = F::flushed(L::load(frameAt(readAt[c], offset)));  // the comb's output
        L& channelSum = sum[c / kCombCount];
        channelSum = channelSum + r[c];
        r[c] = r[c] * vDamp2;
      }
      L::transpose(r);
      sum[0].store(sums[0] + n);
      sum[1].store(sums[1] + n);
    }
    // Step s - 1 flushed and turned back: comb c's sixteen frames in w[c].
    L w[kWidth];
    L in;
    const uintptr_t writeOffset = (s - 1) * kWidth * sizeof(float);
    if (s >= 1) {
      applyChanges(steps, writeAt, s - 1);
      in = L::load(input + (s - 1) * kWidth);
#pragma GCC unroll 16
      for (int32_t j = 0; j < kWidth; ++j) w[j] = F::flushed(filtered[(s - 1) & 1][j]);
      L::transpose(w);
    }
    // Step s's recursion, frame by frame, with step s - 1's writes between its frames.
    if (s >= 1 && s < kSteps) {
#pragma GCC unroll 16
      for (int32_t j = 0; j < kWidth; ++j) {
        filter = F::plusFlushedTimes(r[j], filter, vDamp1, zeroProduct);
        filtered[s & 1][j] = filter;
        (in + w[j] * vFeedback).store(frameAt(writeAt[j], writeOffset));
      }
    } else if (s < kSteps) {
#pragma GCC unroll 16
      for (int32_t j = 0; j < kWidth; ++j) {
        filter = F::plusFlushedTimes(r[j], filter, vDamp1, zeroProduct);
        filtered[s & 1][j] = filter;
      }
    } else {
#pragma GCC unroll 16
      for (int32_t c = 0; c < kWidth; ++c) (in + w[c] * vFeedback).store(frameAt(writeAt[c], writeOffset));
    }
  }
  F::flushed(filter).store(stores);
}
#endif


// One allpass over the block, in place. Its line is at least 225 frames long, so a
// run of up to sixteen consecutive frames never reads what one of them writes: between
// wrap points the frames go W at a time, each lane doing the scalar allpass's
// operations.
template <typename L, typename F>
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
      const L delayed = F::flushed(L::load(line + i));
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

#if LANES_WIDE
// The four allpasses of both channels in one pass over the block, sixteen frames at a
// time, each frame's samples going through allpasses 0..3 of its channel in order
// (no line is shorter than sixteen frames, so a step's frames never read what they
// write): the outputs are loaded and stored once rather than four times. Where a
// step holds an allpass's wrap, the frames before it and after it are moved by two
// masked loads and two masked stores, which touch only the frames of their lanes.
__attribute__((target("avx512f"))) void allpassChains(ReverbAllpass* allpasses, float (*data)[kFrames],
                                                     float feedback) {
  constexpr int32_t kWidth = 16;
  constexpr int32_t kTotal = 2 * kAllpassCount;
  const __m512 vFeedback = _mm512_set1_ps(feedback);
  const __m512i exponent = _mm512_set1_epi32(0x7F800000);
  int32_t position[kTotal];
  for (int32_t k = 0; k < kTotal; ++k) position[k] = allpasses[k].position;
  for (int32_t n = 0; n < kFrames; n += kWidth) {
#pragma GCC unroll 2
    for (int32_t channel = 0; channel < 2; ++channel) {
      __m512 x = _mm512_loadu_ps(data[channel] + n);
#pragma GCC unroll 4
      for (int32_t k = channel * kAllpassCount; k < (channel + 1) * kAllpassCount; ++k) {
        const int32_t length = allpasses[k].length;
        float* const here = allpasses[k].line + position[k];
        const int32_t before = length - position[k];  // frames before the wrap
        // Frame i >= before at the line's entry i - before.
        float* const wrapped = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(allpasses[k].line) -
                                                        static_cast<uintptr_t>(before) * sizeof(float));
        const __mmask16 first = static_cast<__mmask16>((1u << (before < kWidth ? before : kWidth)) - 1);
        __m512 line;
        if (before >= kWidth) {
          line = _mm512_loadu_ps(here);
        } else {
          line = _mm512_mask_loadu_ps(_mm512_maskz_loadu_ps(first, here), static_cast<__mmask16>(~first), wrapped);
        }
        const __mmask16 keep = _mm512_test_epi32_mask(_mm512_castps_si512(line), exponent);
        const __m512 delayed = _mm512_maskz_mov_ps(keep, line);
        const __m512 written = _mm512_add_ps(x, _mm512_mul_ps(delayed, vFeedback));
        if (before >= kWidth) {
          _mm512_storeu_ps(here, written);
        } else {
          _mm512_mask_storeu_ps(here, first, written);
          _mm512_mask_storeu_ps(wrapped, static_cast<__mmask16>(~first), written);
        }
        x = _mm512_sub_ps(delayed, x);
        position[k] += kWidth;
        if (position[k] >= length) position[k] -= length;
      }
      _mm512_storeu_ps(data[channel] + n, x);
    }
  }
  for (int32_t k = 0; k < kTotal; ++k) allpasses[k].position = position[k];
}
#endif

// What a block works on besides the module and the combs' frames: each comb's filter
// store, the tanks' input and the two channels' outputs.
struct Block {
  alignas(64) float stores[kCombTotal];
  alignas(64) float input[kFrames];
  alignas(64) float outputs[2][kFrames];  // left, right
};

// The block, W frames at a time wherever frames are independent. Each frame still
// sums its combs in the order 0..7 and runs its allpasses in the order 0..3, so the
// result is the same as running all filters frame by frame.
template <typename L, typename F, typename Frames>
[[gnu::always_inline]] inline void processBlock(Reverb& reverb, StereoBuffer mix, Block& block,
                                                const Frames& combFramesAt) {
  constexpr int32_t kWidth = L::kWidth;
  const L gain = L::broadcast(reverb.inputGain);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    ((L::load(mix.right + n) + L::load(mix.left + n)) * gain).store(block.input + n);
  }
  if constexpr (L::kWidth == 4) {
    combFrames<L>(combFramesAt, block.input, block.stores, reverb.roomFeedback, reverb.damp1, reverb.damp2,
                  block.outputs);
  } else if constexpr (L::kWidth == 16) {
    combFramesTwoStage<L, F>(combFramesAt, block.input, block.stores, reverb.roomFeedback, reverb.damp1,
                             reverb.damp2, block.outputs);
  } else {
    combFramesPipelined<L, F>(combFramesAt, block.input, block.stores, reverb.roomFeedback, reverb.damp1,
                              reverb.damp2, block.outputs);
  }
  float* outLeft = block.outputs[0];
  float* outRight = block.outputs[1];
#if LANES_WIDE
  if constexpr (L::kWidth == 16) {
    allpassChains(reverb.allpasses, block.outputs, reverb.allpassFeedback);
  } else
#endif
  {
    for (int32_t k = 0; k < kAllpassCount; ++k) {
      allpassFrames<L, F>(reverb.allpasses[k], outLeft, reverb.allpassFeedback);
      allpassFrames<L, F>(reverb.allpasses[kAllpassCount + k], outRight, reverb.allpassFeedback);
    }
  }
  const L dry = L::broadcast(reverb.dry), wet1 = L::broadcast(reverb.wet1), wet2 = L::broadcast(reverb.wet2);
  for (int32_t n = 0; n < kFrames; n += kWidth) {
    const L inLeft = L::load(mix.left + n), inRight = L::load(mix.right + n);
    const L left = L::load(outLeft + n), right = L::load(outRight + n);
    ((dry * inLeft + wet2 * right) + wet1 * left).store(mix.left + n);
    ((dry * inRight + wet2 * left) + wet1 * right).store(mix.right + n);
  }
}

// rows[c][n] is frame n of comb c.
void processBlockPlain(Reverb& reverb, StereoBuffer mix, Block& block, float* const* rows) {
  processBlock<lanes::Float4, PlainFlush>(reverb, mix, block, rows);
}

// Eight lanes where the processor has AVX2.
#if LANES_WIDE
__attribute__((target("avx2"))) void processBlockWide(Reverb& reverb, StereoBuffer mix, Block& block,
                                                       const CombSteps<8>& steps) {
  processBlock<lanes::Float8, PlainFlush>(reverb, mix, block, steps);
}

// Sixteen lanes where it has AVX-512: all sixteen combs in one vector, mask flushes.
__attribute__((target("avx2,avx512f,avx512vl"))) void processBlockWidest(Reverb& reverb, StereoBuffer mix,
                                                                          Block& block, const CombSteps<16>& steps) {
  processBlock<Float16, MaskFlush>(reverb, mix, block, steps);
}

// Finds where each comb's frames are, W frames a step (CombSteps), and copies the
// frames of each step that holds a wrap.
template <int32_t W>
void planSteps(const ReverbComb* combs, const int32_t* firstRun, CombSteps<W>& steps) {
  for (int32_t c = 0; c < kCombTotal; ++c) {
    const ReverbComb& comb = combs[c];
    steps.at[c] = reinterpret_cast<uintptr_t>(comb.line + comb.position);
    if (firstRun[c] == kFrames) continue;
    steps.wrapping |= 1u << c;
    steps.wrapped[c] = reinterpret_cast<uintptr_t>(comb.line) - firstRun[c] * sizeof(float);
    steps.wrapStep[c] = (firstRun[c] + W - 1) / W;
    if (steps.wrapStep[c] < CombSteps<W>::kSteps) steps.changeSteps |= 1u << steps.wrapStep[c];
    steps.splitStep[c] = -1;
    if (firstRun[c] % W == 0) continue;
    const int32_t step = firstRun[c] / W;
    steps.splitStep[c] = step;
    steps.changeSteps |= 1u << step;
    steps.split[c] = reinterpret_cast<uintptr_t>(steps.splitFrames[c]) - step * W * sizeof(float);
    const float* frames = comb.line + comb.position + step * W;  // up to the wrap
    const int32_t before = firstRun[c] - step * W;
    for (int32_t i = 0; i < W; ++i) steps.splitFrames[c][i] = i < before ? frames[i] : comb.line[i - before];
  }
}

// Copies the frames of each step that held a wrap back to the comb's line.
template <int32_t W>
void returnSplits(const ReverbComb* combs, const int32_t* firstRun, const CombSteps<W>& steps) {
  for (uint32_t bits = steps.wrapping; bits != 0; bits &= bits - 1) {
    const int32_t c = __builtin_ctz(bits);
    if (steps.splitStep[c] < 0) continue;
    const ReverbComb& comb = combs[c];
    float* frames = comb.line + comb.position + steps.splitStep[c] * W;  // up to the wrap
    const int32_t before = firstRun[c] - steps.splitStep[c] * W;
    for (int32_t i = 0; i < before; ++i) frames[i] = steps.splitFrames[c][i];
    for (int32_t i = before; i < W; ++i) comb.line[i - before] = steps.splitFrames[c][i];
  }
}
#endif

}  // namespace

// A comb's line is longer than a block, so the block's 256 frames of a comb are 256
// distinct entries of its line, each read once before it is written once. Where the
// comb's position wraps within the block, the plain path works on a scratch window
// copied from the line and back; the wide paths copy only the eight or sixteen frames
// of the step that holds the wrap (CombSteps).
void Reverb::run(StereoBuffer mix) {
  Block block;
  int32_t firstRun[kCombTotal];  // frames before the comb's position wraps
  for (int32_t c = 0; c < kCombTotal; ++c) {
    const ReverbComb& comb = combs[c];
    firstRun[c] = comb.length - comb.position < kFrames ? comb.length - comb.position : kFrames;
    block.stores[c] = comb.filterStore;
  }

#if LANES_WIDE
  const int width = lanes::width();
  if (width >= lanes::kWidest) {
    CombSteps<16> steps;
    planSteps(combs, firstRun, steps);
    processBlockWidest(*this, mix, block, steps);
    returnSplits(combs, firstRun, steps);
  } else if (width >= lanes::kWide) {
    CombSteps<8> steps;
    planSteps(combs, firstRun, steps);
    processBlockWide(*this, mix, block, steps);
    returnSplits(combs, firstRun, steps);
  } else
#endif
  {
    float* rows[kCombTotal];
    alignas(32) float windows[kCombTotal][kFrames];
    for (int32_t c = 0; c < kCombTotal; ++c) {
      const ReverbComb& comb = combs[c];
      if (firstRun[c] == kFrames) {
        rows[c] = comb.line + comb.position;
      } else {
        rows[c] = windows[c];
        copy(windows[c], comb.line + comb.position, firstRun[c] * sizeof(float));
        copy(windows[c] + firstRun[c], comb.line, (kFrames - firstRun[c]) * sizeof(float));
      }
    }
    processBlockPlain(*this, mix, block, rows);
    for (int32_t c = 0; c < kCombTotal; ++c) {
      const ReverbComb& comb = combs[c];
      if (firstRun[c] < kFrames) {
        copy(comb.line + comb.position, windows[c], firstRun[c] * sizeof(float));
        copy(comb.line, windows[c] + firstRun[c], (kFrames - firstRun[c]) * sizeof(float));
      }
    }
  }

  for (int32_t c = 0; c < kCombTotal; ++c) {
    ReverbComb& comb = combs[c];
    comb.filterStore = block.stores[c];
    comb.position += kFrames;  // a line is longer than a block: one wrap at most
    if (comb.position >= comb.length) comb.position -= comb.length;
  }
}
